// Unpacking a downloaded archive into a folder, refusing anything that could land outside it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace krl {

// The most an archive of this many bytes may unpack to: 100 times its size, and never
// less than 256 MiB. Plug-in bundles compress a few times at most; a file that unpacks to
// far more is a bomb meant to fill the disk.
std::uint64_t unpacked_size_limit(std::uint64_t archive_bytes);

// Unpacks every entry of the archive, a zip file (no other format is read), into `stage`, a
// new empty folder that only this account can write (the links in it can then only be the
// archive's own): libarchive in this process on both systems (unpack_libarchive.cpp).
// Gives false, leaving whatever
// was unpacked so far inside `stage` only, when the archive cannot be read or holds an
// entry that is not safe: an absolute name, a ".." step, a name or link target holding a
// backslash or a colon (a separator or a drive on Windows), a name that passes through a link,
// a link that points out of the stage, a hard link to anything but an earlier file of the
// archive, a device, a fifo or a socket; or when its files together would pass
// `unpacked_size_limit` of the archive's size (nothing past the limit is written). Owners
// and special mode bits are not restored.
bool unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& stage);

// The same, keeping in `write_error` the system's cause when writing into the stage failed
// (a full disk: "No space left on device"), so that the failure's text can carry it; left
// as it was for any other failure, and on Windows, whose tar reports no cause. Any thread.
bool unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& stage,
                    std::error_code& write_error);

// The same with the limit on the unpacked bytes given (Linux).
bool unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& stage,
                    std::uint64_t max_unpacked_bytes);

}  // namespace krl
