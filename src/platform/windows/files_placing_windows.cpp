// Placing a folder tree under its final name: renames that never replace, flushing to the
// disk, the folder's inherited rights and the folder's lock.
#include "platform/platform.hpp"

#include <cwctype>
#include <string>

#include "platform/windows/win_support.hpp"

#include <aclapi.h>

namespace krl::platform {

using win::Handle;

std::error_code rename_new(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when anything is at the target, and
    // without MOVEFILE_COPY_ALLOWED it stays on its volume: one step in the file system.
    if (!::MoveFileExW(win::extended_path(from).c_str(), win::extended_path(to).c_str(), 0))
        return win::last_system_error();
    return {};
}

std::error_code exchange_entries(const std::filesystem::path&, const std::filesystem::path&) {
    // Windows has no exchange of two folders: ReplaceFileW takes files only, and a rename
    // with FILE_RENAME_FLAG_REPLACE_IF_EXISTS cannot replace a folder. The caller then
    // moves the old bundle aside under a name its recovery knows.
    return system_error(ERROR_NOT_SUPPORTED);
}

bool is_not_supported(const std::error_code& error) {
    if (error.category() != std::system_category()) return error == std::errc::not_supported;
    return error.value() == ERROR_NOT_SUPPORTED || error.value() == ERROR_CALL_NOT_IMPLEMENTED;
}

std::error_code set_modified_now(const std::filesystem::path& path) {
    // A folder opens only with backup semantics; a link is changed itself, not followed.
    Handle entry(::CreateFileW(win::extended_path(path).c_str(), FILE_WRITE_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!entry.valid()) return win::last_system_error();
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    if (!::SetFileTime(entry.get(), nullptr, nullptr, &now)) return win::last_system_error();
    return {};
}

// Windows writes a file's data behind the program on its own.
void start_writeback(const std::filesystem::path&) {}

void write_back_and_wait(const std::filesystem::path&) {}

namespace {

DWORD flush_walk(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return ::GetLastError();
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return 0;  // a link: not followed
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        Handle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!file.valid()) return ::GetLastError();
        return ::FlushFileBuffers(file.get()) ? 0 : ::GetLastError();
    }
    WIN32_FIND_DATAW entry;
    HANDLE raw = ::FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
    if (raw == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : ::GetLastError();
    DWORD error = 0;
    do {
        const std::wstring_view name = entry.cFileName;
        if (name == L"." || name == L"..") continue;
        error = flush_walk(path + L"\\" + entry.cFileName);
    } while (!error && ::FindNextFileW(raw, &entry));
    if (!error && ::GetLastError() != ERROR_NO_MORE_FILES) error = ::GetLastError();
    ::FindClose(raw);
    return error;
}

}  // namespace

std::error_code flush_tree(const std::filesystem::path& tree) {
    return system_error(static_cast<int>(flush_walk(win::extended_path(tree))));
}

std::error_code flush_folder(const std::filesystem::path&) {
    // NTFS writes renames to its journal before it reports them done.
    return {};
}

std::error_code take_folder_rights(const std::filesystem::path& tree) {
    // An empty list of the tree's own entries, no longer protected from inheritance: the
    // folder's inheritable entries then replace whatever the tree brought (a move keeps the
    // rights of the folder it came from), and the system passes them down the whole tree.
    ACL empty;
    if (!::InitializeAcl(&empty, sizeof empty, ACL_REVISION)) return win::last_system_error();
    std::wstring path = win::extended_path(tree);
    const DWORD rc = ::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                             DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                                             nullptr, nullptr, &empty, nullptr);
    return system_error(static_cast<int>(rc));
}

FolderLock::~FolderLock() { unlock(); }

std::error_code FolderLock::lock(const std::filesystem::path& folder) {
    unlock();
    // A folder cannot hold a byte-range lock; a mutex of the whole computer named after the
    // folder's full path (case folded, as the file system compares names) stands in for it.
    std::wstring path = win::extended_path(folder);
    for (auto& c : path) c = static_cast<wchar_t>(std::towlower(c));
    std::uint64_t hash = 1469598103934665603ull;  // FNV-1a: a mutex name has no backslashes
    for (wchar_t c : path) {
        hash ^= static_cast<std::uint64_t>(c);
        hash *= 1099511628211ull;
    }
    wchar_t name[64];
    swprintf(name, 64, L"Global\\kavrel-plugins-manager-folder-%016llx", static_cast<unsigned long long>(hash));
    // Every account must be able to wait on it: a security descriptor with no list at all.
    SECURITY_DESCRIPTOR open{};
    ::InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION);
    ::SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &open, FALSE};
    Handle mutex(::CreateMutexW(&attributes, FALSE, name));
    if (!mutex.valid()) return win::last_system_error();
    // An owner that ended without releasing it leaves it abandoned: it is ours then.
    const DWORD waited = ::WaitForSingleObject(mutex.get(), INFINITE);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) return win::last_system_error();
    handle_ = reinterpret_cast<long long>(mutex.release());
    return {};
}

void FolderLock::unlock() {
    if (handle_ < 0) return;
    const HANDLE mutex = reinterpret_cast<HANDLE>(handle_);
    ::ReleaseMutex(mutex);
    ::CloseHandle(mutex);
    handle_ = -1;
}

}  // namespace krl::platform
