// Files and folders: the output file of downloads, new files that must not exist yet,
// private work folders, and what the system says about links.
#include "platform/platform.hpp"

#include <algorithm>

#include "platform/windows/win_support.hpp"

#include <aclapi.h>
#include <sddl.h>

namespace krl::platform {

using win::Handle;

std::string_view executable_suffix() { return ".exe"; }

// Windows runs any file whose name ends in .exe; there is no mode bit to set.
int make_owner_executable(const std::filesystem::path&) { return 0; }

int create_private_folder(const std::filesystem::path& folder) {
    win::OwnerOnlySecurity security;
    if (!security.attributes()) return static_cast<int>(security.error());
    // Fails with ERROR_ALREADY_EXISTS when anything is there already.
    if (!::CreateDirectoryW(win::extended_path(folder).c_str(), security.attributes()))
        return static_cast<int>(::GetLastError());
    return 0;
}

bool is_already_exists(int code) { return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS; }

bool is_not_found(int code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

int create_new_folder(const std::filesystem::path& folder) {
    // Inherits its parent's rights; fails with ERROR_ALREADY_EXISTS when anything is there.
    if (!::CreateDirectoryW(win::extended_path(folder).c_str(), nullptr)) return static_cast<int>(::GetLastError());
    return 0;
}

std::optional<std::filesystem::path> account_temp_dir() {
    // %TEMP% lies in the account's own profile.
    return temp_dir();
}

bool is_own_private_folder(const std::filesystem::path& folder) {
    // Opened as the entry itself: a junction or a link is not the account's folder.
    Handle handle(::CreateFileW(win::extended_path(folder).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!handle.valid() || !::GetFileInformationByHandle(handle.get(), &info)) return false;
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(handle.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                          &descriptor) != ERROR_SUCCESS)
        return false;
    LPWSTR owner_text = nullptr;
    const bool converted = ::ConvertSidToStringSidW(owner, &owner_text);
    DWORD error = 0;
    const auto own = win::current_account_sid(error);
    const bool same = converted && own && *own == owner_text;
    if (owner_text) ::LocalFree(owner_text);
    ::LocalFree(descriptor);
    return same;
}

FileLock::~FileLock() { unlock(); }

int FileLock::lock(const std::filesystem::path& file) {
    unlock();
    win::OwnerOnlySecurity security;
    if (!security.attributes()) return static_cast<int>(security.error());
    Handle handle(::CreateFileW(win::extended_path(file).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security.attributes(),
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle.valid()) return static_cast<int>(::GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle.get(), &info)) return static_cast<int>(::GetLastError());
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return ERROR_INVALID_PARAMETER;
    // Byte-range locks belong to the handle, so two threads of one process exclude each
    // other too; without LOCKFILE_FAIL_IMMEDIATELY the call waits.
    OVERLAPPED whole{};
    if (!::LockFileEx(handle.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole))
        return static_cast<int>(::GetLastError());
    handle_ = reinterpret_cast<long long>(handle.release());
    return 0;
}

void FileLock::unlock() {
    if (handle_ < 0) return;
    ::CloseHandle(reinterpret_cast<HANDLE>(handle_));  // the lock goes with the handle
    handle_ = -1;
}

int create_new_file(const std::filesystem::path& file, std::string_view bytes, bool owner_only) {
    std::optional<win::OwnerOnlySecurity> security;
    if (owner_only) {
        security.emplace();
        if (!security->attributes()) return static_cast<int>(security->error());
    }
    Handle handle(::CreateFileW(win::extended_path(file).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                security ? security->attributes() : nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                nullptr));
    if (!handle.valid()) return static_cast<int>(::GetLastError());
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        if (!::WriteFile(handle.get(), bytes.data(), chunk, &written, nullptr))
            return static_cast<int>(::GetLastError());
        bytes.remove_prefix(written);
    }
    if (!::CloseHandle(handle.release())) return static_cast<int>(::GetLastError());
    return 0;
}

OutputFile::~OutputFile() {
    if (handle_ >= 0) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

int OutputFile::open(const std::filesystem::path& file) {
    if (handle_ >= 0) close();
    HANDLE handle = ::CreateFileW(win::extended_path(file).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return static_cast<int>(::GetLastError());
    handle_ = reinterpret_cast<long long>(handle);
    return 0;
}

int OutputFile::write(const void* data, std::size_t size) {
    if (handle_ < 0) return ERROR_INVALID_HANDLE;
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        if (!::WriteFile(reinterpret_cast<HANDLE>(handle_), bytes, chunk, &written, nullptr))
            return static_cast<int>(::GetLastError());
        bytes += written;
        size -= written;
    }
    return 0;
}

int OutputFile::close() {
    if (handle_ < 0) return 0;
    HANDLE handle = reinterpret_cast<HANDLE>(handle_);
    handle_ = -1;
    return ::CloseHandle(handle) ? 0 : static_cast<int>(::GetLastError());
}

int read_file(const std::filesystem::path& file, std::string& bytes) {
    Handle handle(::CreateFileW(win::extended_path(file).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!handle.valid()) return static_cast<int>(::GetLastError());
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle.get(), &size)) return static_cast<int>(::GetLastError());
    // The size is a hint (the file may change while read); reading goes on to the end.
    bytes.resize(static_cast<std::size_t>(std::max<LONGLONG>(size.QuadPart, 0)) + 1);
    std::size_t used = 0;
    for (;;) {
        if (used == bytes.size()) bytes.resize(bytes.size() * 2);
        const DWORD room = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - used, 1u << 30));
        DWORD got = 0;
        if (!::ReadFile(handle.get(), bytes.data() + used, room, &got, nullptr)) return static_cast<int>(::GetLastError());
        if (got == 0) break;
        used += got;
    }
    bytes.resize(used);
    return 0;
}

int read_regular_file(const std::filesystem::path& file, std::size_t limit, std::string& bytes, LinkRule links) {
    bytes.clear();
    // Without backup semantics a folder does not open. When links are refused the entry
    // itself is opened, so that a link or junction is seen and refused.
    const DWORD flags = FILE_FLAG_SEQUENTIAL_SCAN | (links == LinkRule::refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    Handle handle(::CreateFileW(win::extended_path(file).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, flags, nullptr));
    if (!handle.valid()) return static_cast<int>(::GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle.get(), &info)) return static_cast<int>(::GetLastError());
    if (::GetFileType(handle.get()) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return ERROR_INVALID_PARAMETER;
    const unsigned long long size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > limit) return ERROR_FILE_TOO_LARGE;
    // The size is a hint (the file may grow while read): at most limit + 1 bytes are taken.
    bytes.resize(static_cast<std::size_t>(size) + 1);
    std::size_t used = 0;
    for (;;) {
        if (used == bytes.size()) {
            if (bytes.size() > limit) break;
            bytes.resize(std::min(bytes.size() * 2, limit + 1));
        }
        const DWORD room = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - used, 1u << 30));
        DWORD got = 0;
        if (!::ReadFile(handle.get(), bytes.data() + used, room, &got, nullptr)) {
            bytes.clear();
            return static_cast<int>(::GetLastError());
        }
        if (got == 0) break;
        used += got;
    }
    if (used > limit) {
        bytes.clear();
        return ERROR_FILE_TOO_LARGE;
    }
    bytes.resize(used);
    return 0;
}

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
bool file_names_ignore_case() { return true; }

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
