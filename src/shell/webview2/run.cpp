// Start-up and the message loop of the WebView2 window shell.
#include <windows.h>
#include <shlobj.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/windows/win_support.hpp"
#include "shell/bridge_script.hpp"
#include "shell/page_files.hpp"
#include "shell/shell.hpp"
#include "shell/shell_config.hpp"
#include "shell/webview2/loader.hpp"
#include "shell/webview2/main_window.hpp"
#include "shell/webview2/start_failure.hpp"
#include "shell/webview2/ui_thread.hpp"

namespace krl::shell {

namespace {

using webview2::post_to_ui;

// What workers may ask of the window, carried over to the window's thread.
class Win32PageChannel final : public PageChannel {
public:
    Win32PageChannel(std::shared_ptr<webview2::ViewLink> link, HWND window) : link_(std::move(link)), window_(window) {}

    void send_event(const std::string& event, const std::string& payload_json) override {
        post_to_ui([link = link_, script = event_delivery_script(event, payload_json)] { link->execute(script); });
    }

    void request_exit() override {
        post_to_ui([window = window_] {
            if (IsWindow(window)) PostMessageW(window, WM_CLOSE, 0, 0);
        });
    }

private:
    std::shared_ptr<webview2::ViewLink> link_;
    HWND window_;
};

// The web view's own data (the page's local storage): one folder per user under the local
// application data, or the folder given with --data-dir.
std::optional<std::filesystem::path> web_data_folder(const std::optional<std::string>& data_dir, std::string& error) {
    if (data_dir) return std::filesystem::absolute(std::filesystem::path(platform::win::widen(*data_dir)));
    PWSTR local = nullptr;
    const HRESULT result = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local);
    std::filesystem::path base = SUCCEEDED(result) && local ? std::filesystem::path(local) : std::filesystem::path();
    CoTaskMemFree(local);
    if (base.empty()) {
        error = "the folder of local application data is unknown";
        return std::nullopt;
    }
    return base / L"Kavrel" / L"Plugins Manager" / L"WebView2";
}

int fail_to_start(const std::string& reason) {
    webview2::report_start_failure(reason);
    return 1;
}

}  // namespace

int run(int argc, char** argv, const ShellContent& content, const HandlerFactory& make_handler) {
    const std::vector<std::string> arguments = platform::command_line_arguments(argc, argv);
    std::optional<std::string> data_dir;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--data-dir" && i + 1 < arguments.size()) {
            data_dir = arguments[++i];
        } else if (argument.rfind("--data-dir=", 0) == 0) {
            data_dir = argument.substr(11);
        } else {
            return fail_to_start("unexpected argument \"" + argument + "\"");
        }
    }
    if (data_dir && data_dir->empty()) return fail_to_start("--data-dir needs a folder");

    std::string error;
    const auto folder = web_data_folder(data_dir, error);
    if (!folder) return fail_to_start(error);
    if (auto error = platform::create_folders(*folder, true))
        return fail_to_start("cannot create the folder " + platform::win::narrow(folder->wstring()) + ": " +
                             platform::os_error_text(error));

    const webview2::LoadedLoader loader = webview2::load_loader();
    if (!loader.create_environment) return fail_to_start(loader.error);
    if (auto missing = webview2::missing_runtime(loader)) return fail_to_start(*missing);

    // WebView2 calls back on this thread only, which must be a single-threaded apartment.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (FAILED(com)) return fail_to_start("COM cannot be started (error " + std::to_string(unsigned(com)) + ")");
    if (!webview2::start_ui_thread()) {
        CoUninitialize();
        return fail_to_start("the window's message queue cannot be made");
    }

    std::string failure;
    {
        const PageFiles page_files(content.page);
        webview2::MainWindow window(page_files, [&failure](const std::string& reason) { failure = reason; });
        if (!window.create(failure)) {
            if (failure.empty()) failure = "the window cannot be created";
        } else {
            Win32PageChannel channel(window.link(), window.handle());
            CommandHandlers handlers;
            try {
                handlers = make_handler(channel);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            if (failure.empty()) {
                window.set_handler(handlers.invoke);
                window.start(loader.create_environment, folder->wstring());
                MSG message;
                while (GetMessageW(&message, nullptr, 0, 0) > 0) {
                    TranslateMessage(&message);
                    DispatchMessageW(&message);
                }
            }
            // The grace counts from here. In order: the window has gone (later answers and
            // events find no view), then the running calls are stopped, then the workers
            // are joined. A call that does not stop in time is left: the program ends
            // without it.
            const auto calls_must_stop_by = std::chrono::steady_clock::now() + kClosingGrace;
            window.set_handler(nullptr);
            if (handlers.close && !handlers.close(calls_must_stop_by)) {
                std::cout.flush();
                std::cerr.flush();
                std::_Exit(failure.empty() ? 0 : 1);
            }
            handlers = {};
        }
        webview2::stop_ui_thread();
    }
    CoUninitialize();
    // Reported once the window has gone: the message box never stands beside a half-made window.
    if (!failure.empty()) return fail_to_start(failure);
    return 0;
}

}  // namespace krl::shell
