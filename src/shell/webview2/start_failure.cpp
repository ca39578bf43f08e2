#include "shell/webview2/start_failure.hpp"

#include <windows.h>

#include "platform/windows/win_support.hpp"
#include "shell/shell_config.hpp"

namespace krl::shell::webview2 {

namespace {

void write_standard_error(const std::string& line) {
    HANDLE target = GetStdHandle(STD_ERROR_HANDLE);
    platform::win::Handle console;
    if (target == nullptr || target == INVALID_HANDLE_VALUE) {
        // A windowed program started from a console gets no standard handles of its own.
        if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
        console.reset(CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
        if (!console.valid()) return;
        target = console.get();
    }
    DWORD mode = 0;
    if (GetConsoleMode(target, &mode)) {
        const std::wstring wide = platform::win::widen(line);
        DWORD written = 0;
        WriteConsoleW(target, wide.data(), DWORD(wide.size()), &written, nullptr);
    } else {
        DWORD written = 0;
        WriteFile(target, line.data(), DWORD(line.size()), &written, nullptr);
    }
}

}  // namespace

void report_start_failure(const std::string& reason) {
    const std::string text = std::string(kStartFailurePrefix) + reason;
    write_standard_error(text + "\n");
    MessageBoxW(nullptr, platform::win::widen(text).c_str(), platform::win::widen(kWindowTitle).c_str(),
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace krl::shell::webview2
