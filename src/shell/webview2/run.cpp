// Start-up and the message loop of the WebView2 window shell.
#include <windows.h>
#include <shlobj.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "shell/lifecycle.hpp"
#include "shell/page_files.hpp"
#include "shell/shell.hpp"
#include "shell/shell_config.hpp"
#include "shell/shell_options.hpp"
#include "shell/webview2/loader.hpp"
#include "shell/webview2/main_window.hpp"
#include "shell/webview2/single_instance.hpp"
#include "shell/webview2/start_failure.hpp"
#include "shell/webview2/ui_thread.hpp"

namespace krl::shell {

namespace {

// The window's hooks over Win32 and WebView2: the thread's message loop, and work handed
// over through ui_thread's receiving window.
class Win32Backend final : public WindowBackend {
public:
    Win32Backend(const PageFiles& files, webview2::CreateEnvironment create_environment, std::wstring data_folder)
        : files_(files), create_environment_(create_environment), data_folder_(std::move(data_folder)) {}

    bool hand_over_to_running_copy() override { return single_.other_copy_runs(webview2::kWindowClass); }
    std::optional<std::string> open(WindowEvents& events) override {
        window_ = std::make_unique<webview2::MainWindow>(files_, events);
        std::string error;
        if (!window_->create(error)) return error.empty() ? "the window cannot be created" : error;
        window_->start(create_environment_, data_folder_);
        return std::nullopt;
    }
    void run_loop() override {
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    void quit() override { PostQuitMessage(0); }
    void destroy() override {
        single_.release();
        if (window_) window_->destroy();
        // A quit message left behind would end a message box shown after this at once.
        MSG left;
        PeekMessageW(&left, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
    }
    void post(std::function<void()> work) override { webview2::post_to_ui(std::move(work)); }
    void post_after(std::chrono::milliseconds delay, std::function<void()> work) override {
        webview2::post_to_ui_after(delay, std::move(work));
    }
    void drain() override { webview2::stop_ui_thread(); }
    void run_script(const std::string& script) override {
        if (window_) window_->link()->execute(script);
    }
    void reload() override {
        if (window_) window_->load_start_page();
    }
    void recreate() override {
        // Not from inside the failed web view's own event handler, which closing its
        // controller would pull away under it.
        webview2::post_to_ui([this] {
            if (window_) window_->remake_web_view();
        });
    }

private:
    const PageFiles& files_;
    webview2::CreateEnvironment create_environment_;
    std::wstring data_folder_;
    webview2::SingleInstance single_;
    std::unique_ptr<webview2::MainWindow> window_;
};

// The web view's own data (the page's local storage): one folder per user under the local
// application data, or the folder given with --data-dir.
std::optional<std::filesystem::path> web_data_folder(const std::optional<std::string>& data_dir, std::string& error) {
    if (data_dir) return std::filesystem::absolute(std::filesystem::path(platform::wide_text(*data_dir)));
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
    const ParsedOptions parsed =
        parse_shell_options(std::span<const std::string>(arguments).subspan(arguments.empty() ? 0 : 1));
    if (!parsed.error.empty()) return fail_to_start(parsed.error);
    // WebKit's WebDriver drives only the GTK window.
    if (parsed.options.automation) return fail_to_start("--automation is not available on this system");

    std::string error;
    const auto folder = web_data_folder(parsed.options.data_dir, error);
    if (!folder) return fail_to_start(error);
    if (auto error = platform::create_folders(*folder, true))
        return fail_to_start("cannot create the folder " + platform::utf8_from_wide(folder->wstring()) + ": " +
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

    RunOutcome outcome;
    {
        const PageFiles page_files(content.page);
        Win32Backend backend(page_files, loader.create_environment, folder->wstring());
        outcome = run_window(backend, make_handler);
    }
    // The lifecycle drained the receiving window; this only makes sure it is gone.
    webview2::stop_ui_thread();
    CoUninitialize();
    // Reported once the window has gone: the message box never stands beside a half-made window.
    if (!outcome.failure.empty()) return fail_to_start(outcome.failure);
    return outcome.status;
}

}  // namespace krl::shell
