// Unpacking a downloaded archive into a folder, refusing anything that could land outside it.
#pragma once
#include <filesystem>

namespace krl {

// Unpacks every entry of the archive (any format and compression the archive library
// reads; zip for releases) into `stage`, a new empty folder that only this account can
// write (the links in it can then only be the archive's own). On Windows the system's own
// tar does it (unpack_windows.cpp), with the same refusals. Gives false, leaving whatever
// was unpacked so far inside `stage` only, when the archive cannot be read or holds an
// entry that is not safe: an absolute name, a ".." step, a name that passes through a link,
// a link that points out of the stage, a hard link to anything but an earlier file of the
// archive, a device, a fifo or a socket. Owners and special mode bits are not restored.
bool unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& stage);

}  // namespace krl
