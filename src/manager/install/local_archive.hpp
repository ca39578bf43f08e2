// A release archive that is already on this computer (a studio's bundle folder, which other
// accounts may be able to change): read once, so that what is checked is what is used.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "manager/base/tunables.hpp"

namespace krl {

// The most bytes an archive on this computer may have: 64 GiB, far above any plug-in's
// release, so that a file that never ends (a sparse file of terabytes) is refused at once.
using tunables::kMaxLocalArchiveBytes;

// Reads the archive at `archive` from one open file and gives its SHA-256 (64 lower-case
// hexadecimal digits); with `copy`, the same bytes are also written to that new file (in a
// folder of this account's own, such as an install's work folder), so that the copy is
// exactly the bytes hashed. The entry must be a regular file of at most
// kMaxLocalArchiveBytes, or a link to one in the same folder; a device, a fifo, a folder
// or a link out of the folder is refused before anything is read. Throws
// CommandError("cannot read <archive>: <why>"), or the system's description when the copy
// cannot be written; a copy begun is removed. Any thread.
std::string read_local_archive(const std::filesystem::path& archive, const std::optional<std::filesystem::path>& copy);

}  // namespace krl
