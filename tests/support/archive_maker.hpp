// Archives made on the spot with the archive library, for the tests of unpacking and
// installing: zip as the server serves releases, tar for entry kinds zip cannot hold.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace krl::test {

struct ArchiveEntry {
    enum Kind { file, folder, symlink, hardlink, fifo, char_device } kind = file;
    std::string name;
    std::string data;  // a file's bytes, or a link's target
    int mode = 0;      // 0: 0644 for files, 0755 for folders
    std::uint64_t zeros = 0;  // a file's bytes after `data`: this many zeros, written in pieces
};

enum class ArchiveFormat { zip, tar };

void make_archive(const std::filesystem::path& file, const std::vector<ArchiveEntry>& entries,
                  ArchiveFormat format = ArchiveFormat::zip);

// The same in any format and compression libarchive writes, by its names ("7zip", "cpio";
// "gzip", "xz"); false when this libarchive build has no writer for them.
bool make_archive_as(const std::filesystem::path& file, const std::vector<ArchiveEntry>& entries, const char* format,
                     const char* filter);

// The archive's bytes, through a temporary file.
std::string archive_bytes(const std::vector<ArchiveEntry>& entries, ArchiveFormat format = ArchiveFormat::zip);

// Entries of a plug-in bundle named `id`.vst3 whose moduleinfo.json names the version.
std::vector<ArchiveEntry> bundle_entries(const std::string& id, const std::string& version,
                                         const std::string& prefix = "");

}  // namespace krl::test
