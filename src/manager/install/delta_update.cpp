#include "manager/install/delta_update.hpp"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <array>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "manager/base/command_error.hpp"
#include "manager/base/settings.hpp"
#include "manager/trust/file_list.hpp"
#include "manager/install/local_archive.hpp"
#include "manager/install/unpack.hpp"
#include "manager/network/byte_range.hpp"
#include "manager/network/cancel.hpp"
#include "manager/system/system_settings.hpp"
#include "manager/base/sha256_stream.hpp"
#include "manager/text/hex.hpp"
#include "manager/text/unicode_text.hpp"
#include "manager/trust/catalogue_trust.hpp"
#include "manager/trust/signed_file_list.hpp"
#include "platform/platform.hpp"

namespace krl {
namespace {

namespace fs = std::filesystem;

// The end record is 22 bytes and its comment at most 65,535: the last 65,557 bytes hold it.
constexpr std::uint64_t kEndRecordReach = 22 + 65535;
// The most the directory may take: 48 bytes and a name for each entry; 64 MiB is far past
// any bundle's, and stops a directory size meant to exhaust memory.
constexpr std::uint64_t kMaxDirectoryBytes = std::uint64_t{64} << 20;
// Ranges closer than this are fetched as one: a request costs more than a few KiB of bytes
// that are not needed.
constexpr std::uint64_t kJoinGap = 16 * 1024;
// A request's bytes are held in memory until their entries are unpacked: a larger changed
// file goes by the whole download, which streams to the disk.
constexpr std::uint64_t kMaxRunBytes = std::uint64_t{64} << 20;

std::uint16_t le16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t le32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(le16(b, at)) | static_cast<std::uint32_t>(le16(b, at + 2)) << 16;
}

// One entry of the central directory, and where its bytes (local header, data and any data
// descriptor) end: at the next entry's start, or at the directory's.
struct Entry {
    std::string name;
    std::uint64_t offset = 0, end = 0, size = 0;
    bool folder = false, runnable = false;
};

// The archive's entries in the order of their bytes, or nothing for a directory this does
// not read. Zip64 archives (their fields at the 16- and 32-bit maximum) are left to the whole
// download, which reads them.
std::optional<std::vector<Entry>> read_directory(const std::string& url, std::uint64_t archive_size,
                                                 std::uint64_t& received) {
    if (archive_size < 22) return std::nullopt;
    const std::uint64_t reach = std::min(archive_size, kEndRecordReach);
    const auto tail = fetch_byte_range(url, archive_size - reach, reach, &received);
    if (!tail) return std::nullopt;
    std::optional<std::size_t> at;
    for (std::size_t i = tail->size() - 22 + 1; i-- > 0;)
        if (le32(*tail, i) == 0x06054b50 && i + 22 + le16(*tail, i + 20) == tail->size()) {
            at = i;
            break;
        }
    if (!at) return std::nullopt;
    const std::uint16_t count = le16(*tail, *at + 10);
    const std::uint32_t cd_size = le32(*tail, *at + 12), cd_offset = le32(*tail, *at + 16);
    if (le16(*tail, *at + 4) != 0 || le16(*tail, *at + 6) != 0 || count != le16(*tail, *at + 8) || count == 0xFFFF ||
        cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF || cd_size > kMaxDirectoryBytes)
        return std::nullopt;
    const std::uint64_t end_record = archive_size - reach + *at;
    if (std::uint64_t{cd_offset} + cd_size != end_record) return std::nullopt;
    std::string directory;
    if (cd_offset >= archive_size - reach) {
        directory = tail->substr(static_cast<std::size_t>(cd_offset - (archive_size - reach)), cd_size);
    } else {
        auto fetched = fetch_byte_range(url, cd_offset, cd_size, &received);
        if (!fetched) return std::nullopt;
        directory = std::move(*fetched);
    }
    std::vector<Entry> entries;
    std::size_t p = 0;
    for (std::uint16_t i = 0; i < count; ++i) {
        if (p + 46 > directory.size() || le32(directory, p) != 0x02014b50) return std::nullopt;
        const std::uint16_t flags = le16(directory, p + 8);
        const std::uint32_t usize = le32(directory, p + 24), csize = le32(directory, p + 20);
        const std::size_t name_length = le16(directory, p + 28), extra = le16(directory, p + 30),
                          comment = le16(directory, p + 32);
        const std::uint32_t attributes = le32(directory, p + 38), offset = le32(directory, p + 42);
        if ((flags & 1) || usize == 0xFFFFFFFF || csize == 0xFFFFFFFF || offset == 0xFFFFFFFF) return std::nullopt;
        if (p + 46 + name_length + extra + comment > directory.size()) return std::nullopt;
        Entry entry;
        entry.name = directory.substr(p + 46, name_length);
        entry.offset = offset;
        entry.size = usize;
        entry.folder = !entry.name.empty() && entry.name.back() == '/';
        // Written on a system with modes (3: Unix): the upper half holds them.
        const bool unix_modes = le16(directory, p + 4) >> 8 == 3;
        const std::uint32_t mode = unix_modes ? attributes >> 16 : 0;
        const std::uint32_t type = mode & 0170000;
        if (type != 0 && type != 0100000 && type != 0040000) return std::nullopt;  // links and the like
        if (type == 0040000) entry.folder = true;
        entry.runnable = (mode & 0100) != 0;
        entries.push_back(std::move(entry));
        p += 46 + name_length + extra + comment;
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.offset < b.offset; });
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i].end = i + 1 < entries.size() ? entries[i + 1].offset : cd_offset;
        if (entries[i].end < entries[i].offset + 30 + entries[i].name.size()) return std::nullopt;
    }
    return entries;
}

struct ReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

// Unpacks one fetched entry (its local header, data and any descriptor) into `file` with the
// project's zip reader, and tells whether what came out is the listed file: its name, its
// size and its SHA-256. Nothing past the listed size is written.
bool write_fetched_entry(std::string_view bytes, const ListedFile& listed, const fs::path& file,
                         std::uint64_t& written) {
    // The reader looks past an entry's data for what follows it; an empty end record
    // ends the one-entry stream as the directory ends the archive.
    std::string stream(bytes);
    stream.append("PK\x05\x06", 4);
    stream.append(18, '\0');
    std::unique_ptr<archive, ReadFree> in(archive_read_new());
    if (!in) return false;
    archive_read_support_format_zip_streamable(in.get());
    if (archive_read_open_memory(in.get(), stream.data(), stream.size()) != ARCHIVE_OK) return false;
    archive_entry* entry = nullptr;
    if (archive_read_next_header(in.get(), &entry) < ARCHIVE_WARN) return false;
    const char* name = archive_entry_pathname(entry);
    if (!name || listed.entry != name) return false;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    Sha256Stream digest;
    std::uint64_t size = 0;
    std::array<char, 65536> block{};
    for (;;) {
        const la_ssize_t n = archive_read_data(in.get(), block.data(), block.size());
        if (n < 0) return false;
        if (n == 0) break;
        size += static_cast<std::uint64_t>(n);
        if (size > listed.size) return false;
        digest.update(block.data(), static_cast<std::size_t>(n));
        out.write(block.data(), n);
        written += static_cast<std::uint64_t>(n);
    }
    out.close();
    return out && size == listed.size && digest.hex() == listed.sha256;
}

// The installed copy of a listed file, when the path lies in the installed bundle.
std::optional<fs::path> installed_copy(const fs::path& installed, const ListedFile& file) {
    const std::string top = path_text(installed.filename()) + "/";
    if (!file.path.starts_with(top)) return std::nullopt;
    return installed / utf8_path(file.path.substr(top.size()));
}

// A run of entries fetched in one request.
struct Run {
    std::uint64_t first = 0, end = 0;
    std::vector<const Entry*> entries;
};

bool build(const std::string& product, const Release& release, const fs::path& installed, const fs::path& stage,
           const DownloadProgress& progress, DeltaCounts& counts) {
    if (!platform::is_plain_folder(installed) || platform::is_link(installed)) return false;
    const auto targets = trust::catalogue_targets();
    if (!targets) return false;  // nothing could vouch for a list
    const auto list_text = trust::fetch_signed_file_list(*targets, server_url(), product, release);
    if (!list_text) return false;
    counts.fetched_bytes += list_text->size();
    const auto files = read_file_list(*list_text);
    if (!files) return false;

    const auto entries = read_directory(release.url, release.size, counts.fetched_bytes);
    if (!entries) return false;
    std::map<std::string, const ListedFile*> by_entry;
    std::uint64_t unpacked = 0;
    for (const auto& file : *files) {
        by_entry[file.entry] = &file;
        unpacked += file.size;
    }
    if (unpacked > unpacked_size_limit(release.size)) return false;
    // The list and the directory must name the same files: an entry the list leaves out
    // would be missing from the stage, a listed file the archive lacks would not be the
    // release the archive unpacks to.
    std::map<const ListedFile*, const Entry*> entry_of;
    std::vector<std::string> folders;
    for (const auto& entry : *entries) {
        if (entry.folder) {
            std::string name = entry.name;
            while (!name.empty() && name.back() == '/') name.pop_back();
            if (!is_plain_relative_path(name)) return false;
            folders.push_back(std::move(name));
            continue;
        }
        const auto listed = by_entry.find(entry.name);
        if (listed == by_entry.end() || listed->second->size != entry.size || listed->second->path != entry.name ||
            !entry_of.emplace(listed->second, &entry).second)
            return false;
    }
    if (entry_of.size() != files->size()) return false;

    if (platform::create_private_folder(stage)) return false;
    const auto make_folder = [&](const fs::path& folder) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        return !ec;
    };
    for (const auto& folder : folders)
        if (!make_folder(stage / utf8_path(folder))) return false;

    // The installed files that are still right are read once, hashed as they are copied;
    // a copy whose bytes are not the listed ones goes, and its entry is fetched instead.
    std::vector<const Entry*> wanted;
    std::uint64_t wanted_bytes = 0;
    for (const auto& file : *files) {
        const fs::path target = stage / utf8_path(file.path);
        if (!make_folder(target.parent_path())) return false;
        bool kept = false;
        if (const auto copy = installed_copy(installed, file)) {
            std::error_code ec;
            if (fs::is_regular_file(fs::symlink_status(*copy, ec)) && fs::file_size(*copy, ec) == file.size && !ec) {
                try {
                    kept = read_local_archive(*copy, target) == file.sha256;
                } catch (const CommandError&) {
                    if (cancel_requested()) throw;
                }
                if (kept) counts.written_bytes += file.size;
                else platform::remove_tree(target);
            }
        }
        if (kept) {
            ++counts.kept_files;
        } else {
            wanted.push_back(entry_of.at(&file));
            wanted_bytes += wanted.back()->end - wanted.back()->offset;
        }
    }
    // Fetching most of the archive in parts would cost more requests than one download.
    if (wanted_bytes > release.size / 10 * 8) return false;

    std::sort(wanted.begin(), wanted.end(), [](const Entry* a, const Entry* b) { return a->offset < b->offset; });
    std::vector<Run> runs;
    for (const Entry* entry : wanted) {
        if (entry->end - entry->offset > kMaxRunBytes) return false;
        if (runs.empty() || entry->offset > runs.back().end + kJoinGap || entry->end - runs.back().first > kMaxRunBytes)
            runs.push_back({entry->offset, entry->offset, {}});
        runs.back().end = entry->end;
        runs.back().entries.push_back(entry);
    }
    std::uint64_t to_fetch = 0;
    for (const auto& run : runs) to_fetch += run.end - run.first;
    std::uint64_t done = 0;
    std::map<const Entry*, const ListedFile*> listed_of;
    for (const auto& [file, entry] : entry_of) listed_of[entry] = file;
    for (const auto& run : runs) {
        const auto bytes = fetch_byte_range(release.url, run.first, run.end - run.first, &counts.fetched_bytes);
        if (!bytes) return false;
        for (const Entry* entry : run.entries) {
            const ListedFile& file = *listed_of.at(entry);
            const std::string_view part = std::string_view(*bytes).substr(entry->offset - run.first, entry->end - entry->offset);
            if (!write_fetched_entry(part, file, stage / utf8_path(file.path), counts.written_bytes)) return false;
            ++counts.fetched_files;
        }
        done += run.end - run.first;
        if (progress) progress(done, to_fetch);
    }

    // The modes the unpacker gives a whole archive's files.
    for (const auto& [file, entry] : entry_of) {
        std::error_code ec;
        fs::permissions(stage / utf8_path(file->path),
                        entry->runnable ? fs::perms(0755) : fs::perms(0644), fs::perm_options::replace, ec);
        if (ec) return false;
    }
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(stage, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms(0755), fs::perm_options::replace, ec);
    return !ec;
}

}  // namespace

bool build_stage_from_changes(const std::string& product, const Release& release, const fs::path& installed,
                              const fs::path& stage, const DownloadProgress& progress, DeltaCounts* counts) {
    DeltaCounts local;
    DeltaCounts& c = counts ? *counts : local;
    bool built = false;
    try {
        built = build(product, release, installed, stage, progress, c);
    } catch (const std::exception&) {
        // Any failure here (the server, the network, the disk) leaves the whole download to
        // do the work, and to report what it finds; only a cancel ends the install.
        if (cancel_requested()) {
            platform::remove_tree(stage);
            throw;
        }
    }
    if (!built) platform::remove_tree(stage);
    return built;
}

}  // namespace krl
