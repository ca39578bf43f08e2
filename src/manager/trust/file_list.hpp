// The list of a release's files that the vendor publishes beside its archive: each regular
// file's path in the unpacked release, its zip entry's name, its size and its SHA-256. An
// update compares it with the installed bundle to fetch only what changed.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krl {

// The most bytes a file list may have: far above the list of any bundle (3,000 files take
// about 600 KiB), so that a list that never ends is refused at once.
inline constexpr std::uint64_t kMaxFileListBytes = std::uint64_t{16} << 20;

struct ListedFile {
    std::string path;    // where the file lies in the unpacked release, "/"-separated
    std::string entry;   // the name of its entry in the zip archive
    std::uint64_t size = 0;
    std::string sha256;  // 64 lower-case hexadecimal digits
    bool operator==(const ListedFile&) const = default;
};

// True for a relative "/"-separated path whose every part is a plain name: not empty, not
// "." or "..", without a backslash, a colon or a NUL. Pure; any thread.
bool is_plain_relative_path(std::string_view path);

// Reads a list: {"files": [{"path", "entry", "size", "sha256"}, ...]} (other members are
// ignored, so the list may grow). Nothing when the text is not such a document, a path is
// not plain (is_plain_relative_path), a path or entry occurs twice, a size is not a
// non-negative integer or a digest is not 64 hexadecimal digits. Digests come back in lower
// case. Pure; any thread.
std::optional<std::vector<ListedFile>> read_file_list(std::string_view text);

// The list of a zip archive's regular files, as the release tooling publishes it (files in
// the archive's order), read with the project's zip reader from the archive's bytes. Throws
// std::runtime_error when the archive cannot be read or holds a name that is not plain.
// Any thread.
std::string file_list_of_zip(std::string_view zip_bytes);

// The same for an archive file, read as it is listed (an archive of any size). Throws as
// above. Any thread.
std::string file_list_of_zip_file(const std::filesystem::path& zip);

}  // namespace krl
