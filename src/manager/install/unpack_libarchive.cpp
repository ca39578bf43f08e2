// Unpacking a release, the same on both systems: libarchive in this process, reading zip and
// nothing else, with its secure-extraction flags, a size cap, and every name and link checked
// before anything is written. (Windows' own tar.exe has no size cap, strips absolute names
// instead of refusing them, and is a different build on every Windows release.)
#include "manager/install/unpack.hpp"
#include "manager/install/writeback.hpp"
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

// The system's cause of a failed write (a full disk), else the archive's own failure.
// libarchive keeps the C library's error numbers on both systems.
std::error_code failed_write(archive* out) {
    if (archive_errno(out) > 0) return std::error_code(archive_errno(out), std::generic_category());
    return UnpackError::unreadable;
}

// Copies an entry's data, counting it against what may still be unpacked and into the
// entry's size. Entries are checked by the size they declare before they are written; the
// bytes are counted too, for a stream or any format whose reader does not hold an entry to
// its declared size.
std::error_code copy_data(archive* in, archive* out, std::uint64_t& allowance, std::uint64_t& size_written) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        const int rc = archive_read_data_block(in, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) return {};
        if (rc < ARCHIVE_WARN) return UnpackError::unreadable;
        if (size > allowance) return UnpackError::too_large;
        allowance -= size;
        size_written += size;
        // A failed write (a full disk) comes back only as a warning, and the file would be
        // made up to its size with a hole: anything but OK is a failure.
        if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) return failed_write(out);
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


// Reads the archive's bytes from an ArchiveBytes for libarchive.
la_ssize_t read_stream(archive* in, void* user, const void** buffer) {
    const auto block = (*static_cast<const ArchiveBytes*>(user))();
    if (!block) {
        archive_set_error(in, ECANCELED, "the stream was given up");
        return ARCHIVE_FATAL;
    }
    *buffer = block->data();
    return static_cast<la_ssize_t>(block->size());
}

// A reader of zip and nothing else, or nothing when libarchive cannot make one. Releases are
// zip files: no other format or compression is read, so the readers of formats no release
// uses (and their faults) are never reached.
std::unique_ptr<archive, ReadDeleter> zip_reader(int (*support)(archive*)) {
    std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
    if (in && support(in.get()) != ARCHIVE_OK) in.reset();
    return in;
}

// The entry as the index check compares it: its name, kind, link target and (for a regular
// file) `size`.
std::optional<UnpackedEntry> entry_record(archive_entry* entry, std::uint64_t size) {
    const auto name = entry_name<fs::path::value_type>(entry);
    if (!name) return std::nullopt;
    UnpackedEntry record{*name, static_cast<int>(archive_entry_filetype(entry)), 0, {}};
    if (const char* hardlink = archive_entry_hardlink(entry)) record.link = hardlink;
    else if (const char* target = archive_entry_symlink(entry)) record.link = target;
    if (record.kind == AE_IFREG && record.link.empty()) record.size = size;
    return record;
}

// Unpacks every entry of the opened reader `in` below the stage, as unpack_archive says;
// with `entries`, each entry written is added to it.
std::error_code unpack_entries(archive* in, const fs::path& stage, std::uint64_t max_unpacked_bytes,
                               std::vector<UnpackedEntry>* entries) {
    std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
    if (!out) return std::make_error_code(std::errc::not_enough_memory);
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
    BackgroundWriteback writeback;

    std::set<fs::path> files;  // regular files unpacked so far, as named in the archive
    std::uint64_t allowance = max_unpacked_bytes;  // bytes that may still be unpacked
    std::uint64_t count = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        const int rc = archive_read_next_header(in, &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) return UnpackError::unreadable;
        if (++count > kMostArchiveEntries) return UnpackError::too_large;
        const auto raw_name = entry_name<fs::path::value_type>(entry);
        if (!raw_name) return UnpackError::unreadable;
        const auto name = plain_relative(*raw_name);
        if (!name) return UnpackError::unsafe_entry;
        // The record keeps the archive's own names, before they are made paths in the stage.
        std::optional<UnpackedEntry> record;
        if (entries && !(record = entry_record(entry, 0))) return UnpackError::unreadable;

        if (const char* hardlink = archive_entry_hardlink(entry)) {
            const auto target = plain_relative(hardlink);
            if (!target || !files.count(*target)) return UnpackError::unsafe_entry;
            set_entry_hardlink(entry, (stage / *target).c_str());
        } else {
            switch (archive_entry_filetype(entry)) {
            case AE_IFREG:
            case AE_IFDIR:
                break;
            case AE_IFLNK: {
                const char* target = archive_entry_symlink(entry);
                if (!target || !link_target_stays_inside(*name, target)) return UnpackError::unsafe_entry;
                if (!links_made) {
                    links_made = true;
                    archive_write_disk_set_options(out.get(), kOptions | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
                }
                break;
            }
            default:  // devices, fifos, sockets
                return UnpackError::unsafe_entry;
            }
        }
        const bool regular = archive_entry_filetype(entry) == AE_IFREG || archive_entry_hardlink(entry);
        // A file that says it is too large is refused before any of it is written.
        if (regular && !archive_entry_hardlink(entry) && archive_entry_size_is_set(entry) &&
            static_cast<std::uint64_t>(archive_entry_size(entry)) > allowance)
            return UnpackError::too_large;
        // A plug-in is placed for every account on the computer: everyone may read its files
        // and search its folders, only the owner may change them, whatever modes the archive
        // holds and whatever the umask. The execute bits follow the owner's.
        if (archive_entry_filetype(entry) == AE_IFDIR) archive_entry_set_perm(entry, 0755);
        else if (regular) archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0100) ? 0755 : 0644);
        set_entry_path(entry, (stage / *name).c_str());
        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) return failed_write(out.get());
        std::uint64_t written = 0;
        if (auto error = copy_data(in, out.get(), allowance, written)) return error;
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return failed_write(out.get());
        // The disk writes the file while the next ones are unpacked: the flush before the
        // bundle is placed then has little left to wait for.
        if (regular) writeback.add(stage / *name);
        if (regular) files.insert(*name);
        else files.erase(*name);
        if (record) {
            if (record->kind == AE_IFREG && record->link.empty()) record->size = written;
            entries->push_back(std::move(*record));
        }
    }
    if (archive_write_close(out.get()) != ARCHIVE_OK) return failed_write(out.get());
    if (links_made && !every_link_stays_inside(stage, stage)) return UnpackError::unsafe_entry;
    return {};
}

// The stage's real path: names are written below it, so that no link above it can matter.
std::optional<fs::path> real_stage(const fs::path& stage_folder) { return platform::final_path(stage_folder); }

class UnpackCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "unpack"; }
    std::string message(int value) const override {
        switch (static_cast<UnpackError>(value)) {
        case UnpackError::unreadable: return "the archive cannot be read";
        case UnpackError::unsafe_entry: return "the archive holds an entry that could reach outside its folder";
        case UnpackError::too_large: return "the archive unpacks to too much";
        case UnpackError::differs_from_index: return "the archive's entries differ from its central directory";
        case UnpackError::needs_index: return "the archive can only be read from its central directory";
        }
        return "unpack error";
    }
};

}  // namespace

const std::error_category& unpack_category() {
    static const UnpackCategory category;
    return category;
}

std::error_code make_error_code(UnpackError error) { return {static_cast<int>(error), unpack_category()}; }

std::uint64_t unpacked_size_limit(std::uint64_t archive_bytes) {
    constexpr std::uint64_t kFactor = 100;
    constexpr std::uint64_t kFloor = std::uint64_t{256} << 20;
    if (archive_bytes > UINT64_MAX / kFactor) return UINT64_MAX;
    return std::max(kFloor, archive_bytes * kFactor);
}

std::error_code unpack_archive(const fs::path& archive_file, const fs::path& stage_folder,
                               std::optional<std::uint64_t> max_unpacked_bytes) {
    std::error_code ec;
    if (!max_unpacked_bytes) {
        const auto archive_bytes = fs::file_size(archive_file, ec);
        if (ec) return UnpackError::unreadable;
        max_unpacked_bytes = unpacked_size_limit(archive_bytes);
    }
    const auto stage = real_stage(stage_folder);
    if (!stage) return UnpackError::unreadable;
    // Both zip readers: libarchive takes the central directory's when it can seek.
    auto in = zip_reader(archive_read_support_format_zip);
    if (!in) return std::make_error_code(std::errc::not_enough_memory);
    if (open_archive(in.get(), archive_file.c_str()) != ARCHIVE_OK) return UnpackError::unreadable;
    return unpack_entries(in.get(), *stage, *max_unpacked_bytes, nullptr);
}

std::error_code unpack_stream(const ArchiveBytes& next, const fs::path& stage_folder, std::uint64_t max_unpacked_bytes,
                              std::vector<UnpackedEntry>& entries) {
    const auto stage = real_stage(stage_folder);
    if (!stage) return UnpackError::unreadable;
    auto in = zip_reader(archive_read_support_format_zip_streamable);
    if (!in) return std::make_error_code(std::errc::not_enough_memory);
    if (archive_read_open(in.get(), const_cast<ArchiveBytes*>(&next), nullptr, read_stream, nullptr) != ARCHIVE_OK)
        return UnpackError::unreadable;
    return unpack_entries(in.get(), *stage, max_unpacked_bytes, &entries);
}

std::error_code check_against_index(const fs::path& archive_file, const fs::path& stage_folder,
                                    const std::vector<UnpackedEntry>& entries) {
    const auto stage = real_stage(stage_folder);
    if (!stage) return UnpackError::unreadable;
    auto in = zip_reader(archive_read_support_format_zip_seekable);
    if (!in) return std::make_error_code(std::errc::not_enough_memory);
    if (open_archive(in.get(), archive_file.c_str()) != ARCHIVE_OK) return UnpackError::unreadable;
    // What the central directory says of each entry (its kind and mode) is made true of the
    // stage only once every entry agrees with the stream.
    std::vector<std::pair<fs::path, fs::perms>> modes;
    std::size_t at = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        const int rc = archive_read_next_header(in.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) return UnpackError::unreadable;
        const auto size = archive_entry_size_is_set(entry) ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
        const auto record = entry_record(entry, size);
        if (!record) return UnpackError::unreadable;
        if (at >= entries.size()) return UnpackError::differs_from_index;
        const UnpackedEntry& streamed = entries[at++];
        // Only the central directory marks a link as one: a stream reads it as a small file
        // holding its target. Such an archive is unpacked from its file.
        if (record->kind == AE_IFLNK && streamed.kind == AE_IFREG && streamed.name == record->name)
            return UnpackError::needs_index;
        if (!(streamed == *record)) return UnpackError::differs_from_index;
        // The modes are the central directory's too (a stream gives every file the same),
        // by the rule unpack_entries applies.
        if (record->kind == AE_IFREG && record->link.empty()) {
            const auto name = plain_relative(record->name);
            if (!name) return UnpackError::unsafe_entry;
            modes.emplace_back(*stage / *name, fs::perms((archive_entry_perm(entry) & 0100) ? 0755 : 0644));
        }
    }
    if (at != entries.size()) return UnpackError::differs_from_index;
    for (const auto& [path, mode] : modes) {
        std::error_code ec;
        fs::permissions(path, mode, fs::perm_options::replace | fs::perm_options::nofollow, ec);
        if (ec) return ec;
    }
    return {};
}

}  // namespace krl
