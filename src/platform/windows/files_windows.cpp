// Files and folders: created, written, read, copied and removed.
#include "platform/platform.hpp"

#include <algorithm>
#include <memory>
#include <optional>

#include "platform/windows/win_support.hpp"

#include <aclapi.h>
#include <sddl.h>

namespace krl::platform {

using win::Handle;

namespace {

// 0 when a folder stands at the path, ERROR_ALREADY_EXISTS when something else does,
// or the error of looking.
DWORD folder_state(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return ::GetLastError();
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 0 : ERROR_ALREADY_EXISTS;
}

int create_folder_chain(const std::filesystem::path& folder, SECURITY_ATTRIBUTES* security) {
    const std::wstring path = win::extended_path(folder);
    const DWORD state = folder_state(path);
    if (state == 0) return 0;
    if (state != ERROR_FILE_NOT_FOUND && state != ERROR_PATH_NOT_FOUND) return static_cast<int>(state);
    const auto parent = folder.parent_path();
    if (!parent.empty() && parent != folder) {
        if (int rc = create_folder_chain(parent, security)) return rc;
    }
    if (!::CreateDirectoryW(path.c_str(), security)) {
        const DWORD error = ::GetLastError();
        // Someone else made it in the meantime: fine when it is a folder.
        if (error == ERROR_ALREADY_EXISTS && folder_state(path) == 0) return 0;
        return static_cast<int>(error);
    }
    return 0;
}

}  // namespace

std::error_code create_folders(const std::filesystem::path& folder, bool owner_only) {
    if (folder.empty()) return {};
    if (!owner_only) return system_error(create_folder_chain(folder, nullptr));
    win::OwnerOnlySecurity security;
    if (!security.attributes()) return system_error(static_cast<int>(security.error()));
    return system_error(create_folder_chain(folder, security.attributes()));
}

namespace {

int write_all(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) return static_cast<int>(::GetLastError());
        bytes.remove_prefix(written);
    }
    return 0;
}

int write_with_disposition(const std::filesystem::path& file, std::string_view bytes, bool owner_only,
                           DWORD disposition) {
    std::optional<win::OwnerOnlySecurity> security;
    if (owner_only) {
        security.emplace();
        if (!security->attributes()) return static_cast<int>(security->error());
    }
    const DWORD access = GENERIC_WRITE | (owner_only ? WRITE_DAC : 0);
    Handle handle(::CreateFileW(win::extended_path(file).c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                security ? security->attributes() : nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                                nullptr));
    if (!handle.valid()) return static_cast<int>(::GetLastError());
    // A file that was already there keeps its own access list through CREATE_ALWAYS;
    // narrow it to the owner as well.
    if (owner_only && ::GetLastError() == ERROR_ALREADY_EXISTS) {
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        ::GetSecurityDescriptorDacl(security->descriptor(), &present, &dacl, &defaulted);
        const DWORD rc = ::SetSecurityInfo(handle.get(), SE_FILE_OBJECT,
                                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                           nullptr, dacl, nullptr);
        if (rc != ERROR_SUCCESS) return static_cast<int>(rc);
    }
    if (int rc = write_all(handle.get(), bytes)) return rc;
    if (!::CloseHandle(handle.release())) return static_cast<int>(::GetLastError());
    return 0;
}

}  // namespace

std::error_code write_file(const std::filesystem::path& file, std::string_view bytes, bool owner_only) {
    return system_error(write_with_disposition(file, bytes, owner_only, CREATE_ALWAYS));
}

namespace {

constexpr DWORD kNotThere[] = {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND};

bool is_not_there(DWORD error) {
    for (DWORD code : kNotThere)
        if (error == code) return true;
    return false;
}

// Deletes one entry that is not a folder to walk: a file, or a link of any kind. A read-only
// file is made writable first, as deleting it is what the caller asked for.
DWORD delete_entry(const std::wstring& path, DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_READONLY)
        ::SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    const BOOL ok = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(path.c_str())
                                                            : ::DeleteFileW(path.c_str());
    return ok ? 0 : ::GetLastError();
}

DWORD remove_walk(const std::wstring& path, DWORD attributes) {
    // A reparse point (junction, symbolic link, or anything else the file system redirects)
    // goes as one entry: removing a junction to a folder removes the junction, and the
    // walk never follows it into what it points to.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return delete_entry(path, attributes);

    WIN32_FIND_DATAW entry;
    HANDLE raw = ::FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
    if (raw == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_NOT_FOUND) return error;
    } else {
        struct FindClose {
            HANDLE h;
            ~FindClose() { ::FindClose(h); }
        } closer{raw};
        do {
            const std::wstring_view name = entry.cFileName;
            if (name == L"." || name == L"..") continue;
            if (DWORD error = remove_walk(path + L"\\" + entry.cFileName, entry.dwFileAttributes)) {
                if (!is_not_there(error)) return error;
            }
        } while (::FindNextFileW(raw, &entry));
        const DWORD error = ::GetLastError();
        if (error != ERROR_NO_MORE_FILES) return error;
    }
    return delete_entry(path, attributes);
}

}  // namespace

std::error_code remove_tree(const std::filesystem::path& path) {
    const std::wstring full = win::extended_path(path);
    const DWORD attributes = ::GetFileAttributesW(full.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        return system_error(is_not_there(error) ? 0 : static_cast<int>(error));
    }
    const DWORD error = remove_walk(full, attributes);
    return system_error(is_not_there(error) ? 0 : static_cast<int>(error));
}

std::error_code copy_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // A link is no file here; copy_link copies it as a link.
    const DWORD attributes = ::GetFileAttributesW(win::extended_path(from).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return win::last_system_error();
    if (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) return system_error(ERROR_INVALID_PARAMETER);
    // Data and attributes, into a file made afresh: whatever is at the target already, a
    // link included, makes the copy fail rather than be followed or overwritten.
    if (!::CopyFileExW(win::extended_path(from).c_str(), win::extended_path(to).c_str(), nullptr, nullptr, nullptr,
                       COPY_FILE_FAIL_IF_EXISTS))
        return win::last_system_error();
    return {};
}

std::error_code copy_link(const std::filesystem::path& from, const std::filesystem::path& to) {
    // With COPY_FILE_COPY_SYMLINK the link itself is copied, not what it points to.
    if (!::CopyFileExW(win::extended_path(from).c_str(), win::extended_path(to).c_str(), nullptr, nullptr, nullptr,
                       COPY_FILE_COPY_SYMLINK | COPY_FILE_FAIL_IF_EXISTS))
        return win::last_system_error();
    return {};
}

// Windows runs any file whose name ends in .exe; there is no mode bit to set.
std::error_code make_owner_executable(const std::filesystem::path&) { return {}; }

std::error_code create_private_folder(const std::filesystem::path& folder) {
    win::OwnerOnlySecurity security;
    if (!security.attributes()) return system_error(static_cast<int>(security.error()));
    // Fails with ERROR_ALREADY_EXISTS when anything is there already.
    if (!::CreateDirectoryW(win::extended_path(folder).c_str(), security.attributes()))
        return win::last_system_error();
    return {};
}

bool is_already_exists(const std::error_code& error) {
    if (error.category() != std::system_category()) return error == std::errc::file_exists;
    return error.value() == ERROR_FILE_EXISTS || error.value() == ERROR_ALREADY_EXISTS;
}

bool is_not_found(const std::error_code& error) {
    if (error.category() != std::system_category()) return error == std::errc::no_such_file_or_directory;
    return error.value() == ERROR_FILE_NOT_FOUND || error.value() == ERROR_PATH_NOT_FOUND;
}

std::error_code create_new_folder(const std::filesystem::path& folder) {
    // Inherits its parent's rights; fails with ERROR_ALREADY_EXISTS when anything is there.
    if (!::CreateDirectoryW(win::extended_path(folder).c_str(), nullptr)) return win::last_system_error();
    return {};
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

std::error_code FileLock::lock(const std::filesystem::path& file) {
    unlock();
    win::OwnerOnlySecurity security;
    if (!security.attributes()) return system_error(static_cast<int>(security.error()));
    Handle handle(::CreateFileW(win::extended_path(file).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security.attributes(),
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle.valid()) return win::last_system_error();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle.get(), &info)) return win::last_system_error();
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return system_error(ERROR_INVALID_PARAMETER);
    // Byte-range locks belong to the handle, so two threads of one process exclude each
    // other too; without LOCKFILE_FAIL_IMMEDIATELY the call waits.
    OVERLAPPED whole{};
    if (!::LockFileEx(handle.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole))
        return win::last_system_error();
    handle_ = reinterpret_cast<long long>(handle.release());
    return {};
}

void FileLock::unlock() {
    if (handle_ < 0) return;
    ::CloseHandle(reinterpret_cast<HANDLE>(handle_));  // the lock goes with the handle
    handle_ = -1;
}

std::error_code create_new_file(const std::filesystem::path& file, std::string_view bytes, bool owner_only) {
    std::optional<win::OwnerOnlySecurity> security;
    if (owner_only) {
        security.emplace();
        if (!security->attributes()) return system_error(static_cast<int>(security->error()));
    }
    Handle handle(::CreateFileW(win::extended_path(file).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                security ? security->attributes() : nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                nullptr));
    if (!handle.valid()) return win::last_system_error();
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        if (!::WriteFile(handle.get(), bytes.data(), chunk, &written, nullptr))
            return win::last_system_error();
        bytes.remove_prefix(written);
    }
    if (!::CloseHandle(handle.release())) return win::last_system_error();
    return {};
}

OutputFile::~OutputFile() {
    if (handle_ >= 0) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::error_code OutputFile::open(const std::filesystem::path& file) {
    if (handle_ >= 0) close();
    HANDLE handle = ::CreateFileW(win::extended_path(file).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return win::last_system_error();
    handle_ = reinterpret_cast<long long>(handle);
    return {};
}

std::error_code OutputFile::write(const void* data, std::size_t size) {
    if (handle_ < 0) return system_error(ERROR_INVALID_HANDLE);
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        if (!::WriteFile(reinterpret_cast<HANDLE>(handle_), bytes, chunk, &written, nullptr))
            return win::last_system_error();
        bytes += written;
        size -= written;
    }
    return {};
}

std::error_code OutputFile::close() {
    if (handle_ < 0) return {};
    HANDLE handle = reinterpret_cast<HANDLE>(handle_);
    handle_ = -1;
    return system_error(::CloseHandle(handle) ? 0 : static_cast<int>(::GetLastError()));
}

std::error_code read_file(const std::filesystem::path& file, std::string& bytes) {
    Handle handle(::CreateFileW(win::extended_path(file).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!handle.valid()) return win::last_system_error();
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle.get(), &size)) return win::last_system_error();
    // The size is a hint (the file may change while read); reading goes on to the end.
    bytes.resize(static_cast<std::size_t>(std::max<LONGLONG>(size.QuadPart, 0)) + 1);
    std::size_t used = 0;
    for (;;) {
        if (used == bytes.size()) bytes.resize(bytes.size() * 2);
        const DWORD room = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - used, 1u << 30));
        DWORD got = 0;
        if (!::ReadFile(handle.get(), bytes.data() + used, room, &got, nullptr)) return win::last_system_error();
        if (got == 0) break;
        used += got;
    }
    bytes.resize(used);
    return {};
}

namespace {

// Opens a regular file for reading and gives its size, refusing a folder, a device, a link
// (with LinkRule::refuse) and a file larger than `limit` before anything is read.
std::error_code open_regular_file(const std::filesystem::path& file, std::uint64_t limit, LinkRule links,
                                  Handle& handle, unsigned long long& size,
                                  DWORD share = FILE_SHARE_READ | FILE_SHARE_DELETE) {
    // Without backup semantics a folder does not open. When links are refused the entry
    // itself is opened, so that a link or junction is seen and refused.
    const DWORD flags = FILE_FLAG_SEQUENTIAL_SCAN | (links == LinkRule::refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    handle = Handle(::CreateFileW(win::extended_path(file).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, flags,
                                  nullptr));
    if (!handle.valid()) return win::last_system_error();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle.get(), &info)) return win::last_system_error();
    if (::GetFileType(handle.get()) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return system_error(ERROR_INVALID_PARAMETER);
    size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > limit) return system_error(ERROR_FILE_TOO_LARGE);
    return {};
}

}  // namespace

std::error_code read_regular_file(const std::filesystem::path& file, std::size_t limit, std::string& bytes, LinkRule links) {
    bytes.clear();
    Handle handle;
    unsigned long long size = 0;
    if (auto error = open_regular_file(file, limit, links, handle, size)) return error;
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
            return win::last_system_error();
        }
        if (got == 0) break;
        used += got;
    }
    if (used > limit) {
        bytes.clear();
        return system_error(ERROR_FILE_TOO_LARGE);
    }
    bytes.resize(used);
    return {};
}
}  // namespace krl::platform

namespace krl::platform {

namespace {

// Reads the `size` bytes an open file had at its opening, in blocks, into `consume`.
std::error_code read_blocks(const Handle& handle, unsigned long long size,
                            const std::function<bool(const char* data, std::size_t size)>& consume) {
    constexpr DWORD kBlock = 1 << 16;
    auto block = std::make_unique<char[]>(kBlock);
    // What grows after the open is not read: the caller checks and uses the bytes it was given.
    unsigned long long left = size;
    while (left > 0) {
        DWORD got = 0;
        if (!::ReadFile(handle.get(), block.get(), static_cast<DWORD>(std::min<unsigned long long>(kBlock, left)), &got,
                        nullptr))
            return win::last_system_error();
        if (got == 0) break;  // the file was cut short: the caller's check finds it
        if (!consume(block.get(), got)) return system_error(ERROR_CANCELLED);
        left -= got;
    }
    return {};
}

}  // namespace

std::error_code read_regular_file_blocks(const std::filesystem::path& file, std::uint64_t limit, LinkRule links,
                                         const std::function<bool(const char* data, std::size_t size)>& consume) {
    Handle handle;
    unsigned long long size = 0;
    if (auto error = open_regular_file(file, limit, links, handle, size)) return error;
    return read_blocks(handle, size, consume);
}

std::error_code read_regular_file_held(const std::filesystem::path& file, std::uint64_t limit,
                                       const std::function<bool(const char* data, std::size_t size)>& consume,
                                       const std::function<std::error_code()>& while_held) {
    // The folder first: once it cannot be renamed, the path names the folder that holds the
    // file for as long as the hold lasts. A rename needs delete access, which no one gets
    // while this handle shares none; entries may still be made and read in it. Read access
    // is asked for because the system keeps the sharing of opens that read, write or delete.
    const auto folder = file.parent_path().empty() ? std::filesystem::path(L".") : file.parent_path();
    Handle folder_hold(::CreateFileW(win::extended_path(folder).c_str(), FILE_LIST_DIRECTORY,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!folder_hold.valid()) return win::last_system_error();
    Handle handle;
    unsigned long long size = 0;
    // Shared for reading only: others may read and start it, nobody may change or move it.
    if (auto error = open_regular_file(file, limit, LinkRule::refuse, handle, size, FILE_SHARE_READ)) return error;
    if (auto error = read_blocks(handle, size, consume)) return error;
    return while_held();
}

bool is_own_unshared_folder(const std::filesystem::path& folder) {
    // Only the account and the administrators may change a folder the account owns unless
    // it opened it to others itself; its owner is what can be told without reading its list.
    return is_own_private_folder(folder);
}

std::error_code replace_by_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!::MoveFileExW(win::extended_path(from).c_str(), win::extended_path(to).c_str(), MOVEFILE_REPLACE_EXISTING))
        return win::last_system_error();
    return {};
}

std::error_code read_administrator_file(const std::filesystem::path&, std::size_t, std::string& bytes) {
    bytes.clear();
    return std::make_error_code(std::errc::not_supported);
}

std::optional<std::map<std::string, RegistryValue>> machine_registry_values(std::string_view key) {
    HKEY handle = nullptr;
    // The 64-bit view, where administrators' tools (Group Policy, reg.exe on 64-bit Windows)
    // write policies.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, win::widen(key).c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &handle) != ERROR_SUCCESS)
        return std::nullopt;
    std::map<std::string, RegistryValue> values;
    for (DWORD index = 0;; ++index) {
        wchar_t name[256];
        DWORD name_length = 256, type = 0, size = 0;
        if (RegEnumValueW(handle, index, name, &name_length, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
        if (type == REG_DWORD && size == sizeof(DWORD)) {
            DWORD number = 0;
            DWORD got = sizeof number;
            if (RegQueryValueExW(handle, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&number), &got) == ERROR_SUCCESS)
                values[win::narrow(name)] = static_cast<std::uint32_t>(number);
        } else if (type == REG_SZ && size <= 64 * 1024) {
            std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
            DWORD got = static_cast<DWORD>(text.size() * sizeof(wchar_t));
            if (RegQueryValueExW(handle, name, nullptr, nullptr, reinterpret_cast<BYTE*>(text.data()), &got) == ERROR_SUCCESS) {
                text.resize(got / sizeof(wchar_t));
                while (!text.empty() && text.back() == L'\0') text.pop_back();
                values[win::narrow(name)] = win::narrow(text);
            }
        }
    }
    RegCloseKey(handle);
    return values;
}

}  // namespace krl::platform
