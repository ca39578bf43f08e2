// The Windows window program when it cannot start: no WebView2 runtime (as under Wine), or
// no loader beside it. It must say why on standard error and in a message box, leave no
// window of its own behind, and end with a failure status. The test plays the user: it
// finds the message box, reads it and presses its button.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/win_support.hpp"

namespace {

namespace fs = std::filesystem;
using krl::platform::win::Handle;
using krl::platform::win::narrow;
using krl::platform::win::widen;

// Each test starts the real window program through `start_and_answer`, which polls from outside
// for its message box, records what it shows in an `Outcome` and then answers it. A second thread
// collects the program's output meanwhile, and is joined before the `Outcome` is handed back. The
// tests then compare the exit code, the piped text and the box with this prefix plus the expected
// reason.
constexpr const char* kPrefix = "Kavrel Plugins Manager could not start: ";

struct TopWindow {
    HWND handle;
    std::wstring class_name;
    std::wstring title;
    bool visible;
};

// The enumeration callback captures nothing, as Windows needs a plain function pointer, so the
// process to match and the list to fill travel through the `LPARAM`. It returns TRUE for foreign
// windows too, because FALSE would end the enumeration early.
std::vector<TopWindow> windows_of(DWORD process) {
    struct Search {
        DWORD process;
        std::vector<TopWindow> found;
    } search{process, {}};
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto& search = *reinterpret_cast<Search*>(data);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            if (owner != search.process) return TRUE;
            wchar_t class_name[256] = {}, title[512] = {};
            GetClassNameW(window, class_name, 256);
            GetWindowTextW(window, title, 512);
            search.found.push_back({window, class_name, title, IsWindowVisible(window) != FALSE});
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// The texts of a dialog's controls, joined by new lines (the message is one of them).
std::wstring dialog_texts(HWND dialog) {
    std::wstring texts;
    EnumChildWindows(
        dialog,
        [](HWND child, LPARAM data) -> BOOL {
            wchar_t text[1024] = {};
            if (GetWindowTextW(child, text, 1024) > 0) reinterpret_cast<std::wstring*>(data)->append(text).append(L"\n");
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&texts));
    return texts;
}

struct Outcome {
    DWORD exit_code = 0;
    std::string standard_error;
    bool dialog_seen = false;
    std::string dialog_title;
    std::string dialog_text;
    std::vector<std::string> other_windows;  // classes of the program's windows beside the message box
};

Outcome start_and_answer(const fs::path& program) {
    Outcome outcome;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    EXPECT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
    Handle reader(read_end), writer(write_end);
    // Both pipe ends are created inheritable, but only the writing end is meant for the child, so
    // the reading end is taken out of inheritance before the start.
    SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = writer.get();
    startup.hStdError = writer.get();
    // The quotes keep a path with spaces together as one argument. The text lives in a
    // `std::wstring` because `CreateProcessW` may write into the command line it is given.
    std::wstring command_line = L"\"" + program.wstring() + L"\"";
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &info)) {
        ADD_FAILURE() << "cannot start " << program << " (error " << GetLastError() << ")";
        return outcome;
    }
    Handle process(info.hProcess), thread(info.hThread);
    // The child has its own copy of the writing end now. If this one stayed open, `ReadFile` would
    // never report the end of the output and `collect.join()` would hang.
    writer.reset();
    // Reading runs beside the polling so that the child cannot block on a full pipe. This thread
    // touches only `standard_error` while the main thread fills the other fields, so no lock is
    // needed before the join.
    std::thread collect([&] {
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(reader.get(), buffer, sizeof buffer, &got, nullptr) && got > 0)
            outcome.standard_error.append(buffer, got);
    });

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
        // A program that ends without showing a box leaves `dialog_seen` false, which the callers
        // report.
        if (WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) break;
        HWND dialog = nullptr;
        const auto found = windows_of(info.dwProcessId);
        for (const auto& window : found)
            if (window.class_name == L"#32770" && window.visible) dialog = window.handle;
        if (dialog) {
            outcome.dialog_seen = true;
            wchar_t title[512] = {};
            GetWindowTextW(dialog, title, 512);
            outcome.dialog_title = narrow(title);
            outcome.dialog_text = narrow(dialog_texts(dialog));
            // The `else` belongs to the inner `if`: any visible window other than the box is
            // listed by its class, while a hidden one counts only when it has the main window's
            // class. Other hidden windows of the process are let pass. The list is taken before
            // the box is answered, while the program still runs.
            for (const auto& window : found)
                if (window.handle != dialog && window.visible) outcome.other_windows.push_back(narrow(window.class_name));
                else if (window.class_name == L"kavrel-plugins-manager") outcome.other_windows.push_back("hidden main window");
            // Posting returns at once, where sending would wait for the other process to handle
            // the message. `WM_COMMAND` with `IDOK` is what a press of the OK button gives the
            // dialog.
            PostMessageW(dialog, WM_COMMAND, IDOK, 0);
            break;
        }
        Sleep(100);
    }
    if (WaitForSingleObject(process.get(), 60000) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "the program did not end after its message box was answered";
        // Ending the process also closes its end of the pipe, so the join below can finish. The
        // failure is recorded first, since 99 alone would pass a check for a non-zero exit code.
        TerminateProcess(process.get(), 99);
        WaitForSingleObject(process.get(), 10000);
    }
    GetExitCodeProcess(process.get(), &outcome.exit_code);
    collect.join();
    return outcome;
}

void expect_reported(const Outcome& outcome, const std::string& reason) {
    const std::string message = kPrefix + reason;
    EXPECT_NE(outcome.exit_code, 0u);
    // Standard output shares this pipe, so the exact comparison also fails on anything printed
    // there, on a second line or on a "\r".
    EXPECT_EQ(outcome.standard_error, message + "\n");
    EXPECT_TRUE(outcome.dialog_seen) << "no message box";
    EXPECT_EQ(outcome.dialog_title, "Kavrel Plugins Manager");
    EXPECT_NE(outcome.dialog_text.find(message), std::string::npos) << outcome.dialog_text;
    // The streamed text is evaluated only when the check fails, so `front()` is never called on an
    // empty list.
    EXPECT_TRUE(outcome.other_windows.empty()) << outcome.other_windows.front();
}

TEST(WindowsStart, WithoutTheWebView2RuntimeTheProgramSaysSoAndEnds) {
    // The build folder holds the program with the SDK's loader beside it, as installed.
    const fs::path program = KRL_WINDOW_PROGRAM;
    // Without the loader the program would fail for the other test's reason, so its presence is a
    // precondition here.
    ASSERT_TRUE(fs::exists(program.parent_path() / "WebView2Loader.dll"));
    expect_reported(start_and_answer(program),
                    "the WebView2 runtime is not installed (install Microsoft Edge WebView2 Runtime, then start the "
                    "program again)");
}

TEST(WindowsStart, WithoutItsLoaderTheProgramSaysSoAndEnds) {
    // The program alone in a folder, as after a copy that left the loader behind.
    wchar_t temp[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, temp);
    // The process id keeps test programs running at the same time out of each other's folder;
    // whatever an earlier run with the same id left is cleared first.
    const fs::path folder = fs::path(temp) / ("krl-window-alone-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path program = folder / "kavrel-plugins-manager.exe";
    fs::copy_file(KRL_WINDOW_PROGRAM, program);
    const Outcome outcome = start_and_answer(program);
    const std::string loader = narrow((folder / "WebView2Loader.dll").wstring());
    // `rfind` with position 0 can match only at the start, so it gives 0 for the right prefix and
    // `npos` otherwise. What follows the colon is left open here.
    EXPECT_EQ(outcome.standard_error.rfind(std::string(kPrefix) + "the WebView2 loader " + loader + " cannot be loaded: ", 0),
              0u)
        << outcome.standard_error;
    EXPECT_NE(outcome.exit_code, 0u);
    EXPECT_TRUE(outcome.dialog_seen) << "no message box";
    // The box shows the message without the line feed that ends it on standard error, so the last
    // character is cut off before the search.
    EXPECT_NE(outcome.dialog_text.find(outcome.standard_error.substr(0, outcome.standard_error.size() - 1)),
              std::string::npos)
        << outcome.dialog_text;
    EXPECT_TRUE(outcome.other_windows.empty());
    std::error_code ignored;
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // fail the test.
    fs::remove_all(folder, ignored);
}

}  // namespace
