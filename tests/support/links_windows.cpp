// Junctions and symbolic links for the tests on Windows.
#ifdef _WIN32
#include "test_support.hpp"

#include <cstring>
#include <vector>

#include <windows.h>
#include <winioctl.h>

#include "platform.hpp"

namespace krl::test {

namespace {

std::string why(const char* what) {
    std::string text = std::string(what) + ": " + krl::platform::os_error_text(static_cast<int>(GetLastError()));
    if (running_under_wine()) text += " (Wine cannot create junctions or symbolic links; run on Windows)";
    return text;
}

// The link must really be there: some systems report success and make nothing.
std::string check_made(const std::filesystem::path& link, const char* what) {
    const DWORD attributes = GetFileAttributesW(link.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return "";
    std::string text = std::string(what) + " reported success but made no reparse point";
    if (running_under_wine()) text += " (Wine cannot create junctions or symbolic links; run on Windows)";
    return text;
}

}  // namespace

std::string make_junction(const std::filesystem::path& link, const std::filesystem::path& target) {
    if (!CreateDirectoryW(link.c_str(), nullptr)) return why("cannot create the junction's folder");
    HANDLE handle = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return why("cannot open the junction's folder");

    // REPARSE_DATA_BUFFER for a mount point: the NT path of the target and its printed form.
    const std::wstring print = std::filesystem::absolute(target).wstring();
    const std::wstring substitute = L"\\??\\" + print;
    const size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
    std::vector<unsigned char> buffer(8 + 8 + names);
    auto put16 = [&](size_t at, size_t value) {
        const auto v = static_cast<unsigned short>(value);
        std::memcpy(&buffer[at], &v, 2);
    };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(&buffer[0], &tag, 4);
    put16(4, 8 + names);                                          // ReparseDataLength
    put16(8, 0);                                                  // SubstituteNameOffset
    put16(10, substitute.size() * sizeof(wchar_t));               // SubstituteNameLength
    put16(12, (substitute.size() + 1) * sizeof(wchar_t));         // PrintNameOffset
    put16(14, print.size() * sizeof(wchar_t));                    // PrintNameLength
    std::memcpy(&buffer[16], substitute.c_str(), substitute.size() * sizeof(wchar_t));
    std::memcpy(&buffer[16 + (substitute.size() + 1) * sizeof(wchar_t)], print.c_str(), print.size() * sizeof(wchar_t));
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                    nullptr, 0, &returned, nullptr);
    const DWORD error = GetLastError();
    CloseHandle(handle);
    if (!ok) {
        SetLastError(error);
        std::string text = why("cannot make a junction");
        RemoveDirectoryW(link.c_str());
        return text;
    }
    return check_made(link, "making a junction");
}

std::string make_symlink(const std::filesystem::path& link, const std::filesystem::path& target, bool folder) {
    DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (folder) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
    if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), flags))
        return why("cannot make a symbolic link (administrator rights or developer mode needed)");
    return check_made(link, "making a symbolic link");
}

std::string make_file_link(const std::filesystem::path& link, const std::filesystem::path& target) {
    return make_symlink(link, target, false);
}

std::string make_folder_link(const std::filesystem::path& link, const std::filesystem::path& target) {
    // What a developer makes without administrator rights: a junction.
    return make_junction(link, target);
}

}  // namespace krl::test
#endif
