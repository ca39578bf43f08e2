// The console program's side: its arguments and standard streams.
#include "platform/platform.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <io.h>
#include <vector>

#include "platform/windows/win_support.hpp"

#include <shellapi.h>

namespace krl::platform {

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!wide) return {argv, argv + argc};
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) arguments.push_back(win::narrow(wide[i]));
    ::LocalFree(wide);
    return arguments;
}

namespace {

UINT console_output_page = 0;
UINT console_input_page = 0;

// The code pages belong to the console, which outlives the program: give them back.
void restore_console_pages() {
    if (console_output_page) ::SetConsoleOutputCP(console_output_page);
    if (console_input_page) ::SetConsoleCP(console_input_page);
}

std::function<void()> interrupt_handler;
std::atomic<bool> interrupted{false};

// Called by the system on a thread of its own for each console event. Returning TRUE
// keeps the program running for Ctrl-C; for closing, logging off and shutting down the
// system ends it when this returns, so the handler (which ends the program itself) runs
// to its end here first.
BOOL WINAPI on_console_event(DWORD) {
    if (interrupted.exchange(true)) return TRUE;
    restore_console_pages();  // the program's end may skip atexit
    interrupt_handler();
    return TRUE;
}

}  // namespace

void on_interrupt(std::function<void()> handler) {
    interrupt_handler = std::move(handler);
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

void prepare_standard_streams() {
    // Results end in one line feed, as on every system; text mode would make it "\r\n".
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // The program writes and reads UTF-8; a console shows and types it as such for as long
    // as the program runs.
    console_output_page = ::GetConsoleOutputCP();
    console_input_page = ::GetConsoleCP();
    if (console_output_page || console_input_page) {
        ::SetConsoleOutputCP(CP_UTF8);
        ::SetConsoleCP(CP_UTF8);
        std::atexit(restore_console_pages);
    }
}

bool standard_error_is_terminal() { return ::_isatty(2) != 0; }

bool interrupt_leaves_line_open() { return false; }

void write_standard_error(std::string_view text) {
    HANDLE target = ::GetStdHandle(STD_ERROR_HANDLE);
    win::Handle console;
    if (target == nullptr || target == INVALID_HANDLE_VALUE) {
        // A windowed program started from a console gets no standard handles of its own.
        if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
        console.reset(::CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
        if (!console.valid()) return;
        target = console.get();
    }
    DWORD mode = 0;
    DWORD written = 0;
    if (::GetConsoleMode(target, &mode)) {
        const std::wstring wide = win::widen(text);
        ::WriteConsoleW(target, wide.data(), DWORD(wide.size()), &written, nullptr);
    } else {
        ::WriteFile(target, text.data(), DWORD(text.size()), &written, nullptr);
    }
}

}  // namespace krl::platform
