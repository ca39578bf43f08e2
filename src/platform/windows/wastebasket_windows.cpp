// The desktop's wastebasket: the shell's Recycle Bin, and what the trash rules need to
// know of entries and folders.
#include "platform/platform.hpp"

#include <cstdio>

#include "platform/windows/win_support.hpp"

#include <shellapi.h>

namespace krl::platform {

using win::Handle;

namespace {

// The absolute path in the plain form the shell takes (it refuses the \\?\ form).
std::wstring shell_path(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(path, ec);
    if (ec) full = path;
    return full.make_preferred().wstring();
}

}  // namespace

std::optional<std::uint64_t> file_system_of(const std::filesystem::path& path) {
    Handle file(::CreateFileW(win::extended_path(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info {};
    if (!::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
    return static_cast<std::uint64_t>(info.dwVolumeSerialNumber);
}

bool may_change_entries(const std::filesystem::path& folder) {
    const DWORD attributes = ::GetFileAttributesW(win::extended_path(folder).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_READONLY);
}

bool is_sticky_plain_folder(const std::filesystem::path&) { return false; }

std::string local_time_now() {
    SYSTEMTIME now {};
    ::GetLocalTime(&now);
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", now.wYear, now.wMonth, now.wDay, now.wHour,
                  now.wMinute, now.wSecond);
    return text;
}

bool has_recycle_bin(const std::filesystem::path& path) {
    const std::wstring full = shell_path(path);
    wchar_t root[MAX_PATH + 1] = {};
    if (!::GetVolumePathNameW(full.c_str(), root, MAX_PATH)) return false;
    // Fixed disks keep a Recycle Bin; removable and network drives do not, and the shell
    // would delete from them for good.
    return ::GetDriveTypeW(root) == DRIVE_FIXED;
}

std::optional<std::uint64_t> recycle_bin_items(const std::filesystem::path& path) {
    const std::wstring full = shell_path(path);
    wchar_t root[MAX_PATH + 1] = {};
    if (!::GetVolumePathNameW(full.c_str(), root, MAX_PATH)) return std::nullopt;
    SHQUERYRBINFO info {};
    info.cbSize = sizeof info;
    if (FAILED(::SHQueryRecycleBinW(root, &info))) return std::nullopt;
    return static_cast<std::uint64_t>(info.i64NumItems);
}

std::error_code move_to_recycle_bin(const std::filesystem::path& path) {
    std::wstring from = shell_path(path);
    from.push_back(L'\0');  // the list of names ends with an empty one
    SHFILEOPSTRUCTW operation {};
    operation.wFunc = FO_DELETE;
    operation.pFrom = from.c_str();
    operation.fFlags = FOF_ALLOWUNDO | FOF_NOCONFIRMATION | FOF_NOERRORUI | FOF_SILENT | FOF_NOCONFIRMMKDIR;
    const int rc = ::SHFileOperationW(&operation);
    if (rc != 0) return system_error(rc);
    if (operation.fAnyOperationsAborted) return system_error(ERROR_CANCELLED);
    return {};
}

}  // namespace krl::platform
