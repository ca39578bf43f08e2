#include "support/archive_maker.hpp"

#include <archive.h>
#include <algorithm>
#include <archive_entry.h>
#include <stdexcept>
#include <string_view>

#include "platform/utf8.hpp"
#include "support/test_support.hpp"

namespace krl::test {

void make_archive(const std::filesystem::path& file, const std::vector<ArchiveEntry>& entries,
                  ArchiveFormat format) {
    if (!make_archive_as(file, entries, format == ArchiveFormat::zip ? "zip" : "paxr", nullptr))
        throw std::runtime_error("cannot write archive: the format is not built in");
}

bool make_archive_as(const std::filesystem::path& file, const std::vector<ArchiveEntry>& entries, const char* format,
                     const char* filter) {
    archive* a = archive_write_new();
    if (archive_write_set_format_by_name(a, format) != ARCHIVE_OK ||
        (filter && archive_write_add_filter_by_name(a, filter) != ARCHIVE_OK)) {
        archive_write_free(a);
        return false;
    }
#ifdef _WIN32
    // Names as UTF-8 with the zip's UTF-8 flag, as release archives hold them.
    if (std::string_view(format) == "zip") archive_write_set_options(a, "zip:hdrcharset=UTF-8");
    const int opened = archive_write_open_filename_w(a, file.c_str());
#else
    const int opened = archive_write_open_filename(a, file.c_str());
#endif
    if (opened != ARCHIVE_OK)
        throw std::runtime_error(std::string("cannot write archive: ") + archive_error_string(a));
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
#ifdef _WIN32
        // The name's wide form: libarchive's narrow forms on Windows go through the code page.
        const std::u16string wide = krl::utf16_of(e.name);
        archive_entry_copy_pathname_w(entry, std::wstring(wide.begin(), wide.end()).c_str());
#else
        // A test's stray bytes stay bytes; UTF-8 names are stored as UTF-8.
        if (krl::is_valid_utf8(e.name)) archive_entry_set_pathname_utf8(entry, e.name.c_str());
        else archive_entry_set_pathname(entry, e.name.c_str());
#endif
        switch (e.kind) {
        case ArchiveEntry::file:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size() + e.zeros));
            break;
        case ArchiveEntry::folder:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case ArchiveEntry::symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.data.c_str());
            break;
        case ArchiveEntry::hardlink:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.data.c_str());
            break;
        case ArchiveEntry::fifo:
            archive_entry_set_filetype(entry, AE_IFIFO);
            break;
        case ArchiveEntry::char_device:
            archive_entry_set_filetype(entry, AE_IFCHR);
            archive_entry_set_rdevmajor(entry, 1);
            archive_entry_set_rdevminor(entry, 3);
            break;
        }
        archive_entry_set_perm(entry, e.mode ? e.mode : (e.kind == ArchiveEntry::folder ? 0755 : 0644));
        archive_entry_set_mtime(entry, 1700000000, 0);
        if (archive_write_header(a, entry) != ARCHIVE_OK) {
            // Some formats cannot hold some entries (a folder without a size, say).
            archive_entry_free(entry);
            archive_write_free(a);
            return false;
        }
        if (e.kind == ArchiveEntry::file && !e.data.empty())
            archive_write_data(a, e.data.data(), e.data.size());
        if (e.kind == ArchiveEntry::file && e.zeros > 0) {
            const std::string piece(1 << 20, '\0');
            for (std::uint64_t left = e.zeros; left > 0;) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
                archive_write_data(a, piece.data(), n);
                left -= n;
            }
        }
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return true;
}

std::string archive_bytes(const std::vector<ArchiveEntry>& entries, ArchiveFormat format) {
    ScratchDir dir;
    make_archive(dir / "a", entries, format);
    return read_file(dir / "a");
}

std::vector<ArchiveEntry> bundle_entries(const std::string& id, const std::string& version,
                                         const std::string& prefix) {
    const std::string b = prefix + id + ".vst3/";
    return {
        {ArchiveEntry::folder, b, "", 0},
        {ArchiveEntry::folder, b + "Contents/", "", 0},
        {ArchiveEntry::folder, b + "Contents/Resources/", "", 0},
        {ArchiveEntry::file, b + "Contents/Resources/moduleinfo.json",
         "{\n  \"Name\": \"" + id + "\",\n  \"Vendor\": \"Kavrel Audio\",\n  \"Version\": \"" + version + "\"\n}\n", 0},
        {ArchiveEntry::folder, b + "Contents/x86_64-linux/", "", 0},
        {ArchiveEntry::file, b + "Contents/x86_64-linux/" + id + ".so", std::string(4096, 'P') + version, 0755},
    };
}

}  // namespace krl::test
