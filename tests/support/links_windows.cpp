// Junctions and symbolic links for the tests on Windows.
#include "support/test_support.hpp"

#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include <windows.h>
#include <winioctl.h>

#include "platform/platform.hpp"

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

namespace {

// Wine's own path conversions, which its kernel32 exports beside the system's functions.
using UnixNameOf = char* (*)(const wchar_t*);
using DosNameOf = wchar_t* (*)(const char*);

std::optional<std::string> unix_name(const std::filesystem::path& path) {
    const auto convert = reinterpret_cast<UnixNameOf>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!convert) return std::nullopt;
    char* name = convert(std::filesystem::absolute(path).c_str());
    if (!name) return std::nullopt;
    std::string text(name);
    HeapFree(GetProcessHeap(), 0, name);
    return text;
}

// Wine does not wait for a host program to end: its process handle is signalled at once.
// So the caller waits for the program's effect instead, for up to ten seconds.
bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        Sleep(10);
    }
    return done();
}

// Runs a program of the Unix host (Wine starts those too) with Unix paths as arguments.
std::string run_host_program(const std::string& program, std::vector<std::string> args) {
    const auto convert = reinterpret_cast<DosNameOf>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
    if (!convert) return "not running under Wine";
    wchar_t* dos = convert(program.c_str());
    if (!dos) return "no DOS name for " + program;
    std::filesystem::path dos_program(dos);
    HeapFree(GetProcessHeap(), 0, dos);
    args.insert(args.begin(), dos_program.string());
    const auto result = krl::platform::run_program(args);
    // Wine does not pass the exit code of a host program on; the caller checks the result.
    return result.start_error ? program + " did not start: " + krl::platform::os_error_text(result.start_error) : "";
}

}  // namespace

std::string make_host_folder_link(const std::filesystem::path& link, const std::filesystem::path& target) {
    if (!running_under_wine()) return "host links exist only under Wine";
    const auto link_name = unix_name(link);
    const auto target_name = unix_name(target);
    if (!link_name || !target_name) return "no Unix names for the link and its target";
    if (auto problem = run_host_program("/bin/ln", {"-s", *target_name, *link_name}); !problem.empty()) return problem;
    wait_until([&] { return GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES; });
    return check_made(link, "ln -s on the host");
}

std::string remove_host_link(const std::filesystem::path& link) {
    const auto link_name = unix_name(link);
    if (!link_name) return "no Unix name for the link";
    if (auto problem = run_host_program("/bin/rm", {"-f", *link_name}); !problem.empty()) return problem;
    const bool gone = wait_until([&] {
        return GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_FILE_NOT_FOUND;
    });
    return gone ? "" : "rm -f on the host left the link in place";
}

}  // namespace krl::test
