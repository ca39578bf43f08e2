// Unpacking a downloaded archive into a folder, refusing anything that could land outside it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace krl {

// The most an archive of this many bytes may unpack to: 100 times its size, and never
// less than 256 MiB. Plug-in bundles compress a few times at most; a file that unpacks to
// far more is a bomb meant to fill the disk.
std::uint64_t unpacked_size_limit(std::uint64_t archive_bytes);

// The most entries an archive may hold. Far above any plug-in's file count; it bounds the
// list of entries kept while a stream is unpacked (and the work of refusing a bomb of
// empty entries).
inline constexpr std::uint64_t kMostArchiveEntries = std::uint64_t{1} << 20;

// Why an archive was not unpacked, beside the system's errors (a full disk), which come
// in the system category with their own code.
enum class UnpackError {
    unreadable = 1,      // not a zip file, damaged, or a form the reader cannot follow
    unsafe_entry,        // a name, link or kind of entry that could reach outside the stage
    too_large,           // its files together pass the limit, or it holds too many entries
    differs_from_index,  // the entries streamed are not those its central directory lists
    needs_index,         // it holds what only its central directory tells (a link): not for a stream
};
const std::error_category& unpack_category();
std::error_code make_error_code(UnpackError error);

// Unpacks every entry of the archive, a zip file (no other format is read), into `stage`, a
// new empty folder that only this account can write (the links in it can then only be the
// archive's own): libarchive in this process on both systems (unpack_libarchive.cpp).
// Gives an empty code, or the cause of the failure, leaving whatever was unpacked so far
// inside `stage` only: UnpackError::unreadable when the archive cannot be read;
// UnpackError::unsafe_entry for an absolute name, a ".." step, a name or link target holding
// a backslash or a colon (a separator or a drive on Windows), a name that passes through a
// link, a link that points out of the stage, a hard link to anything but an earlier file of
// the archive, a device, a fifo or a socket; UnpackError::too_large when its files together
// would pass `max_unpacked_bytes` (unpacked_size_limit of the archive's size unless given;
// nothing past the limit is written) or it holds more than kMostArchiveEntries entries; and
// the system's error when writing into the stage failed (a full disk: "No space left on
// device"). Owners and special mode bits are not restored. Any thread.
std::error_code unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& stage,
                               std::optional<std::uint64_t> max_unpacked_bytes = std::nullopt);

// What a streamed unpack wrote for one entry, to be held against the archive's central
// directory once the whole archive is there.
struct UnpackedEntry {
    std::string name;       // as the archive names it (UTF-8)
    int kind = 0;           // the entry's file type (libarchive's AE_IF* value)
    std::uint64_t size = 0; // the bytes of a regular file; 0 for anything else
    std::string link;       // a symbolic link's target, or a hard link's
    friend bool operator==(const UnpackedEntry&, const UnpackedEntry&) = default;
};

// The next bytes of an archive read as a stream, in order: a block (empty at the end of the
// archive), or nothing when the stream is given up. The block stays valid until the next call.
using ArchiveBytes = std::function<std::optional<std::span<const unsigned char>>()>;

// unpack_archive for an archive read front to back as it arrives (by its entries' own
// headers, the central directory at its end not yet there), with the same rules and
// causes and `max_unpacked_bytes` as the limit. A stream given up reads as
// UnpackError::unreadable. Every entry written is added to `entries`, for
// check_against_index. Call from one thread; `next` is called on it.
std::error_code unpack_stream(const ArchiveBytes& next, const std::filesystem::path& stage,
                              std::uint64_t max_unpacked_bytes, std::vector<UnpackedEntry>& entries);

// Holds what a stream unpacked into `stage` against the central directory of the whole
// archive, now on the disk, and then gives the files the modes it lists (a stream cannot
// tell an executable). An empty code when it lists the same entries in the same order
// (names, kinds, sizes of the bytes written, link targets); UnpackError::needs_index when it
// marks as a link what the stream took for a file (the stage is then of no use: the archive
// is to be unpacked from its file); UnpackError::differs_from_index for any other difference;
// UnpackError::unreadable when the directory cannot be read; the system's error when a
// mode cannot be set. Any thread.
std::error_code check_against_index(const std::filesystem::path& archive, const std::filesystem::path& stage,
                                    const std::vector<UnpackedEntry>& entries);

}  // namespace krl

template <>
struct std::is_error_code_enum<krl::UnpackError> : std::true_type {};
