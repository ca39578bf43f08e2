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
        if (!step.empty() && step != ".") result /= std::string(step);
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
// leads out of the stage (or nowhere that can be resolved) makes the archive unsafe.
bool every_link_stays_inside(const fs::path& stage) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(stage, ec), end; it != end; it.increment(ec)) {
        if (ec) return false;
        if (!it->is_symlink(ec)) continue;
        const auto resolved = fs::weakly_canonical(it->path(), ec);
        if (ec || !is_inside(resolved, stage)) return false;
    }
    return !ec;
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

const char* entry_name(archive_entry* entry) {
    const char* name = archive_entry_pathname(entry);
    return name ? name : archive_entry_pathname_utf8(entry);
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
    std::error_code ec;
    // Names are written below the stage's real path, so that no link above it can matter.
    const fs::path stage = fs::canonical(stage_folder, ec);
    if (ec) return false;

    std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
    std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
    if (!in || !out) return false;
    archive_read_support_format_all(in.get());
    archive_read_support_filter_all(in.get());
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
    if (archive_read_open_filename(in.get(), archive_file.c_str(), kReadBlockBytes) != ARCHIVE_OK) return false;

    std::set<fs::path> files;  // regular files unpacked so far, as named in the archive
    std::uint64_t allowance = max_unpacked_bytes;  // bytes that may still be unpacked
    archive_entry* entry = nullptr;
    for (;;) {
        const int rc = archive_read_next_header(in.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) return false;
        const char* raw_name = entry_name(entry);
        if (!raw_name) return false;
        const auto name = plain_relative(raw_name);
        if (!name) return false;

        if (const char* hardlink = archive_entry_hardlink(entry)) {
            const auto target = plain_relative(hardlink);
            if (!target || !files.count(*target)) return false;
            archive_entry_copy_hardlink(entry, (stage / *target).c_str());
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
        archive_entry_copy_pathname(entry, (stage / *name).c_str());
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
    return every_link_stays_inside(stage);
}

}  // namespace

}  // namespace krl
