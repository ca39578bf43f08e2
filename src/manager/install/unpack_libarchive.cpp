// Unpacking a release, the same on both systems: libarchive in this process, reading zip and
// nothing else, with its secure-extraction flags, a size cap, and every name and link checked
// before anything is written. (Windows' own tar.exe has no size cap, strips absolute names
// instead of refusing them, and is a different build on every Windows release.)
#include "manager/install/unpack.hpp"
#include "platform/platform.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>

#include "manager/text/unicode_text.hpp"
#include "platform/platform.hpp"

namespace krl {
namespace {

namespace fs = std::filesystem;

struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

constexpr std::size_t kReadBlockBytes = 1 << 16;

// A release archive serves both systems. On Windows a backslash separates steps and a
// colon makes a drive ("C:") or a hidden stream of a file, so a name that holds either is
// no plain name there, whatever it means here.
bool has_windows_separator(std::string_view name) { return name.find_first_of("\\:") != std::string_view::npos; }

// The entry's name as a relative path made of plain steps ("." steps dropped), or nothing
// when it is empty, absolute, climbs with ".." or holds a Windows separator.
std::optional<fs::path> plain_relative(std::string_view name) {
    if (name.empty() || name.front() == '/' || has_windows_separator(name)) return std::nullopt;
    fs::path result;
    std::size_t start = 0;
    while (start <= name.size()) {
        auto end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        const auto step = name.substr(start, end - start);
        if (step == "..") return std::nullopt;
        if (!step.empty() && step != ".") result /= utf8_path(step);
        start = end + 1;
    }
    if (result.empty()) return std::nullopt;
    return result;
}

// A symbolic link's target read from where the link sits, kept by its words alone: it must
// be relative, must not climb above the stage and must read the same on Windows.
bool link_target_stays_inside(const fs::path& link, std::string_view target) {
    if (target.empty() || target.front() == '/' || has_windows_separator(target)) return false;
    int depth = 0;
    for (const auto& step : link.parent_path()) {
        (void)step;
        ++depth;
    }
    std::size_t start = 0;
    while (start <= target.size()) {
        auto end = target.find('/', start);
        if (end == std::string_view::npos) end = target.size();
        const auto step = target.substr(start, end - start);
        if (step == "..") {
            if (--depth < 0) return false;
        } else if (!step.empty() && step != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return true;
}

bool is_inside(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

// After unpacking, every link is resolved on the disk itself: wording aside, a link that
// leads out of the stage (or nowhere that can be resolved) makes the archive unsafe. The
// walk is the platform's (links never entered; long paths on Windows), below `folder`.
bool every_link_stays_inside(const fs::path& folder, const fs::path& stage) {
    const auto entries = platform::list_folder(folder);
    if (!entries) return false;
    for (const auto& entry : *entries) {
        const fs::path path = folder / utf8_path(entry.name);
        if (entry.kind == platform::EntryKind::development_link || platform::is_link(path)) {
            // A link that leads nowhere (a bundle may hold one) is read by its words: where
            // it would lead, as far as that exists.
            std::error_code ec;
            auto resolved = platform::final_path(path);
            if (!resolved) resolved = fs::weakly_canonical(path, ec);
            if (ec || !is_inside(*resolved, stage)) return false;
        } else if (platform::is_plain_folder(path) && !every_link_stays_inside(path, stage)) {
            return false;
        }
    }
    return true;
}

// The calls that take a path, in the path's own characters: bytes on Linux, UTF-16 on
// Windows, where the narrow forms would go through the code page. Only the branch of this
// system's character type is compiled.
template <class Char>
int open_archive(archive* in, const Char* file) {
    if constexpr (std::is_same_v<Char, char>) return archive_read_open_filename(in, file, kReadBlockBytes);
    else return archive_read_open_filename_w(in, file, kReadBlockBytes);
}

template <class Char>
void set_entry_path(archive_entry* entry, const Char* path) {
    if constexpr (std::is_same_v<Char, char>) archive_entry_copy_pathname(entry, path);
    else archive_entry_copy_pathname_w(entry, path);
}

template <class Char>
void set_entry_hardlink(archive_entry* entry, const Char* path) {
    if constexpr (std::is_same_v<Char, char>) archive_entry_copy_hardlink(entry, path);
    else archive_entry_copy_hardlink_w(entry, path);
}

// Keeps the system's cause of a failed write (a full disk) for the caller's text; false.
bool failed_write(archive* out, std::error_code* write_error) {
    if (write_error && archive_errno(out) > 0) *write_error = std::error_code(archive_errno(out), std::system_category());
    return false;
}

// Copies an entry's data, counting it against what may still be unpacked. Entries are
// checked by the size they declare before they are written; the bytes are counted too, for
// any format whose reader does not hold an entry to its declared size.
bool copy_data(archive* in, archive* out, std::uint64_t& allowance, std::error_code* write_error) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        const int rc = archive_read_data_block(in, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) return true;
        if (rc < ARCHIVE_WARN) return false;
        if (size > allowance) return false;
        allowance -= size;
        // A failed write (a full disk) comes back only as a warning, and the file would be
        // made up to its size with a hole: anything but OK is a failure.
        if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) return failed_write(out, write_error);
    }
}

// The entry's name as the bytes of a path: UTF-8 where names are bytes, as UTF-8 from
// its wide form where names are UTF-16 (the narrow forms there go through the code page).
// Nothing when the archive gives no name.
template <class Char>
std::optional<std::string> entry_name(archive_entry* entry) {
    if constexpr (std::is_same_v<Char, char>) {
        // A name the zip marks as UTF-8 is taken as such, whatever the locale; another is
        // taken as its bytes.
        const char* name = archive_entry_pathname_utf8(entry);
        if (!name) name = archive_entry_pathname(entry);
        if (!name) return std::nullopt;
        return std::string(name);
    } else {
        const wchar_t* name = archive_entry_pathname_w(entry);
        if (!name) return std::nullopt;
        const std::wstring_view wide(name);
        return utf8_of(std::u16string(wide.begin(), wide.end()));
    }
}

}  // namespace

namespace {
bool unpack_into(const fs::path& archive_file, const fs::path& stage_folder, std::uint64_t max_unpacked_bytes,
                 std::error_code* write_error);
}  // namespace

std::uint64_t unpacked_size_limit(std::uint64_t archive_bytes) {
    constexpr std::uint64_t kFactor = 100;
    constexpr std::uint64_t kFloor = std::uint64_t{256} << 20;
    if (archive_bytes > UINT64_MAX / kFactor) return UINT64_MAX;
    return std::max(kFloor, archive_bytes * kFactor);
}

bool unpack_archive(const fs::path& archive_file, const fs::path& stage_folder) {
    std::error_code ignored;
    return unpack_archive(archive_file, stage_folder, ignored);
}

bool unpack_archive(const fs::path& archive_file, const fs::path& stage_folder, std::error_code& write_error) {
    std::error_code ec;
    const auto archive_bytes = fs::file_size(archive_file, ec);
    if (ec) return false;
    return unpack_into(archive_file, stage_folder, unpacked_size_limit(archive_bytes), &write_error);
}

bool unpack_archive(const fs::path& archive_file, const fs::path& stage_folder, std::uint64_t max_unpacked_bytes) {
    return unpack_into(archive_file, stage_folder, max_unpacked_bytes, nullptr);
}

namespace {

bool unpack_into(const fs::path& archive_file, const fs::path& stage_folder, std::uint64_t max_unpacked_bytes,
                 std::error_code* write_error) {
    // Names are written below the stage's real path, so that no link above it can matter.
    const auto real_stage = platform::final_path(stage_folder);
    if (!real_stage) return false;
    const fs::path stage = *real_stage;

    std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
    std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
    if (!in || !out) return false;
    // Releases are zip files: no other format or compression is read, so the readers of
    // formats no release uses (and their faults) are never reached.
    archive_read_support_format_zip(in.get());
    // Never climb; absolute names are refused before they get here, and names are made
    // absolute below the stage. Never write through a link: the stage is a new folder of
    // this account's, so the only links in it are those this archive makes, and from the
    // first of them on every name is checked on the disk, part by part, for links. Until
    // then that check (several system calls for each part of each name) has nothing to find.
    // The modes are set below for every entry; with ARCHIVE_EXTRACT_PERM they are written as
    // set, not narrowed by the umask.
    constexpr int kOptions = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_PERM;
    archive_write_disk_set_options(out.get(), kOptions);
    bool links_made = false;
    if (open_archive(in.get(), archive_file.c_str()) != ARCHIVE_OK) return false;

    std::set<fs::path> files;  // regular files unpacked so far, as named in the archive
    std::uint64_t allowance = max_unpacked_bytes;  // bytes that may still be unpacked
    archive_entry* entry = nullptr;
    for (;;) {
        const int rc = archive_read_next_header(in.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) return false;
        const auto raw_name = entry_name<fs::path::value_type>(entry);
        if (!raw_name) return false;
        const auto name = plain_relative(*raw_name);
        if (!name) return false;

        if (const char* hardlink = archive_entry_hardlink(entry)) {
            const auto target = plain_relative(hardlink);
            if (!target || !files.count(*target)) return false;
            set_entry_hardlink(entry, (stage / *target).c_str());
        } else {
            switch (archive_entry_filetype(entry)) {
            case AE_IFREG:
            case AE_IFDIR:
                break;
            case AE_IFLNK: {
                const char* target = archive_entry_symlink(entry);
                if (!target || !link_target_stays_inside(*name, target)) return false;
                if (!links_made) {
                    links_made = true;
                    archive_write_disk_set_options(out.get(), kOptions | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
                }
                break;
            }
            default:  // devices, fifos, sockets
                return false;
            }
        }
        const bool regular = archive_entry_filetype(entry) == AE_IFREG || archive_entry_hardlink(entry);
        // A file that says it is too large is refused before any of it is written.
        if (regular && !archive_entry_hardlink(entry) && archive_entry_size_is_set(entry) &&
            static_cast<std::uint64_t>(archive_entry_size(entry)) > allowance)
            return false;
        // A plug-in is placed for every account on the computer: everyone may read its files
        // and search its folders, only the owner may change them, whatever modes the archive
        // holds and whatever the umask. The execute bits follow the owner's.
        if (archive_entry_filetype(entry) == AE_IFDIR) archive_entry_set_perm(entry, 0755);
        else if (regular) archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0100) ? 0755 : 0644);
        set_entry_path(entry, (stage / *name).c_str());
        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) return failed_write(out.get(), write_error);
        if (!copy_data(in.get(), out.get(), allowance, write_error)) return false;
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return failed_write(out.get(), write_error);
        // The disk writes the file while the next ones are unpacked: the flush before the
        // bundle is placed then has little left to wait for.
        if (regular) platform::start_writeback(stage / *name);
        if (regular) files.insert(*name);
        else files.erase(*name);
    }
    if (archive_write_close(out.get()) != ARCHIVE_OK) return failed_write(out.get(), write_error);
    return !links_made || every_link_stays_inside(stage, stage);
}

}  // namespace

}  // namespace krl
