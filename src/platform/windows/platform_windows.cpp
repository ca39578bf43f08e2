// The Win32 side of the platform interface: environment, paths of the system, the
// process, error texts, and the folder and file primitives.
#include "platform/platform.hpp"

#include <algorithm>
#include <vector>

#include "platform/windows/win_support.hpp"

#include <aclapi.h>

namespace krl::platform {

using win::Handle;

std::string_view platform_name() { return "windows"; }

namespace {

// The variable's value as the process environment holds it (names are compared without
// regard to case by the system itself), or nothing when it is not set.
std::optional<std::wstring> environment_value(std::string_view name) {
    const std::wstring wide_name = win::widen(name);
    std::wstring value(256, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) {
            // Zero is both "not set" and "set to the empty string".
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::wstring();
        }
        if (length < value.size()) {
            value.resize(length);
            return value;
        }
        value.resize(length);  // the size needed, with its terminator
    }
}

}  // namespace

std::optional<std::filesystem::path> env_os_value(std::string_view name) {
    auto value = environment_value(name);
    if (!value) return std::nullopt;
    return std::filesystem::path(std::move(*value));
}

std::optional<std::string> env_unicode_value(std::string_view name) {
    auto value = environment_value(name);
    if (!value) return std::nullopt;
    return win::narrow_strict(*value);
}

std::optional<std::string> host_name() {
    wchar_t buffer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!::GetComputerNameW(buffer, &size) || size == 0) return std::nullopt;
    return win::narrow_strict(std::wstring_view(buffer, size));
}

std::filesystem::path temp_dir() {
    wchar_t buffer[MAX_PATH + 2] = {};
    const DWORD length = ::GetTempPathW(MAX_PATH + 2, buffer);
    if (length == 0 || length > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp");
    return std::filesystem::path(std::wstring(buffer, length));
}

unsigned long process_id() { return ::GetCurrentProcessId(); }

bool process_exists(unsigned long pid) {
    if (pid == 0 || pid > 0xFFFFFFFFul) return false;
    Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    // A process of another account may refuse the query: it is there all the same.
    if (!process.get()) return ::GetLastError() == ERROR_ACCESS_DENIED;
    DWORD status = 0;
    return ::GetExitCodeProcess(process.get(), &status) && status == STILL_ACTIVE;
}

std::optional<std::filesystem::path> program_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return std::nullopt;
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        if (buffer.size() >= 32768) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

std::string os_error_text(int code) {
    LPWSTR message = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&message), 0, nullptr);
    std::wstring text = length ? std::wstring(message, length) : std::wstring(L"unknown error");
    if (message) ::LocalFree(message);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
    return win::narrow(text) + " (os error " + std::to_string(code) + ")";
}

std::string os_error_text(const std::error_code& error) {
    // The standard library reports some failures with Windows codes and others with C
    // library (errno) codes; only the former are the system's to describe.
    if (error.category() == std::system_category()) return os_error_text(error.value());
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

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

int create_folders(const std::filesystem::path& folder, bool owner_only) {
    if (folder.empty()) return 0;
    if (!owner_only) return create_folder_chain(folder, nullptr);
    win::OwnerOnlySecurity security;
    if (!security.attributes()) return static_cast<int>(security.error());
    return create_folder_chain(folder, security.attributes());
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

int write_file(const std::filesystem::path& file, std::string_view bytes, bool owner_only) {
    return write_with_disposition(file, bytes, owner_only, CREATE_ALWAYS);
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

int remove_tree(const std::filesystem::path& path) {
    const std::wstring full = win::extended_path(path);
    const DWORD attributes = ::GetFileAttributesW(full.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        return is_not_there(error) ? 0 : static_cast<int>(error);
    }
    const DWORD error = remove_walk(full, attributes);
    return is_not_there(error) ? 0 : static_cast<int>(error);
}

int copy_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // A link is no file here; copy_link copies it as a link.
    const DWORD attributes = ::GetFileAttributesW(win::extended_path(from).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return static_cast<int>(::GetLastError());
    if (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) return ERROR_INVALID_PARAMETER;
    // Data and attributes, into a file made afresh: whatever is at the target already, a
    // link included, makes the copy fail rather than be followed or overwritten.
    if (!::CopyFileExW(win::extended_path(from).c_str(), win::extended_path(to).c_str(), nullptr, nullptr, nullptr,
                       COPY_FILE_FAIL_IF_EXISTS))
        return static_cast<int>(::GetLastError());
    return 0;
}

int copy_link(const std::filesystem::path& from, const std::filesystem::path& to) {
    // With COPY_FILE_COPY_SYMLINK the link itself is copied, not what it points to.
    if (!::CopyFileExW(win::extended_path(from).c_str(), win::extended_path(to).c_str(), nullptr, nullptr, nullptr,
                       COPY_FILE_COPY_SYMLINK | COPY_FILE_FAIL_IF_EXISTS))
        return static_cast<int>(::GetLastError());
    return 0;
}

}  // namespace krl::platform
