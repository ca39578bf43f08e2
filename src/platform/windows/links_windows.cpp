// What is at a path, looked at without following links, and where links lead.
#include "platform/platform.hpp"

#include <vector>

#include "platform/windows/win_support.hpp"

namespace krl::platform {

using win::Handle;

namespace {

// The entry's attributes and reparse tag, the entry itself and not what it points to.
struct EntryInfo {
    bool exists = false;
    DWORD attributes = 0;
    DWORD reparse_tag = 0;
};

EntryInfo entry_info(const std::filesystem::path& path) {
    EntryInfo info;
    const std::wstring full = win::extended_path(path);
    const DWORD attributes = ::GetFileAttributesW(full.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return info;
    info.exists = true;
    info.attributes = attributes;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        // Opened as the reparse point itself, never followed.
        Handle handle(::CreateFileW(full.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        FILE_ATTRIBUTE_TAG_INFO tag{};
        if (handle.valid() && ::GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &tag, sizeof tag))
            info.reparse_tag = tag.ReparseTag;
    }
    return info;
}

}  // namespace

bool entry_exists(const std::filesystem::path& path) { return entry_info(path).exists; }

namespace {

// Symbolic links and junctions carry name-surrogate tags: they name another entry. Other
// reparse points (cloud placeholders, deduplicated files) are the entry itself.
bool names_another_entry(const EntryInfo& info) {
    return info.exists && (info.attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
           IsReparseTagNameSurrogate(info.reparse_tag);
}

}  // namespace

bool is_link(const std::filesystem::path& path) { return names_another_entry(entry_info(path)); }

EntryKind entry_kind(const std::filesystem::path& path) {
    const EntryInfo info = entry_info(path);
    if (!info.exists) return EntryKind::none;
    return names_another_entry(info) ? EntryKind::development_link : EntryKind::other;
}

std::optional<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder) {
    WIN32_FIND_DATAW entry;
    HANDLE raw = ::FindFirstFileExW((win::extended_path(folder) + L"\\*").c_str(), FindExInfoBasic, &entry,
                                    FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (raw == INVALID_HANDLE_VALUE) return std::nullopt;
    struct FindClose {
        HANDLE h;
        ~FindClose() { ::FindClose(h); }
    } closer{raw};
    std::vector<FolderEntry> entries;
    do {
        const std::wstring_view wide = entry.cFileName;
        if (wide == L"." || wide == L"..") continue;
        // A name that is not valid UTF-16 can be no product's bundle.
        auto name = win::narrow_strict(wide);
        if (!name) continue;
        // For a reparse point the listing carries its tag, so no entry needs opening.
        const bool link = (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                          IsReparseTagNameSurrogate(entry.dwReserved0);
        entries.push_back({std::move(*name), link ? EntryKind::development_link : EntryKind::other});
    } while (::FindNextFileW(raw, &entry));
    if (::GetLastError() != ERROR_NO_MORE_FILES) return std::nullopt;
    return entries;
}

// NTFS and FAT, as Windows sets them up, take names that differ only in case for the same.
bool is_plain_folder(const std::filesystem::path& path) {
    const EntryInfo info = entry_info(path);
    return info.exists && (info.attributes & FILE_ATTRIBUTE_DIRECTORY) && !names_another_entry(info);
}

std::optional<std::filesystem::path> final_path(const std::filesystem::path& path) {
    // Opening without FILE_FLAG_OPEN_REPARSE_POINT follows every link to its end.
    Handle handle(::CreateFileW(win::extended_path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.valid()) return std::nullopt;
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetFinalPathNameByHandleW(handle.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                                         FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return std::nullopt;
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(length + 1);
    }
    // "\\?\C:\..." or "\\?\UNC\server\share\...": back to the ordinary forms.
    if (buffer.rfind(L"\\\\?\\UNC\\", 0) == 0) buffer = L"\\\\" + buffer.substr(8);
    else if (buffer.rfind(L"\\\\?\\", 0) == 0) buffer = buffer.substr(4);
    return std::filesystem::path(buffer);
}

}  // namespace krl::platform
