// Archives made on the spot with the archive library, for the tests of unpacking and
// installing: zip as the server serves releases, tar for entry kinds zip cannot hold.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace krl::test {

struct ArchiveEntry {
    enum Kind { file, folder, symlink, hardlink, fifo, char_device } kind = file;
    std::string name;
    std::string data;  // a file's bytes, or a link's target
    int mode = 0;      // 0: 0644 for files, 0755 for folders
};

enum class ArchiveFormat { zip, tar };

void make_archive(const std::filesystem::path& file, const std::vector<ArchiveEntry>& entries,
                  ArchiveFormat format = ArchiveFormat::zip);

// The archive's bytes, through a temporary file.
std::string archive_bytes(const std::vector<ArchiveEntry>& entries, ArchiveFormat format = ArchiveFormat::zip);

// Entries of a plug-in bundle named `id`.vst3 whose moduleinfo.json names the version.
std::vector<ArchiveEntry> bundle_entries(const std::string& id, const std::string& version,
                                         const std::string& prefix = "");

}  // namespace krl::test
