// The program's one window: a Win32 window holding a WebView2 controller that shows the
// page from inside the program and carries the command bridge.
#pragma once
#include <windows.h>

#include "WebView2.h"

#include <functional>
#include <memory>
#include <string>

#include "shell/page_files.hpp"
#include "shell/lifecycle.hpp"
#include "shell/webview2/com_callback.hpp"
#include "shell/webview2/loader.hpp"

namespace krl::shell::webview2 {

// The class of the program's window, by which a later launch finds it.
inline constexpr const wchar_t* kWindowClass = L"kavrel-plugins-manager";

// The web view as workers may reach it: only on the window's thread, and empty once the
// window has gone.
class ViewLink {
public:
    void set(ICoreWebView2* view) { view_ = ComRef<ICoreWebView2>(view); if (view) view->AddRef(); }
    void forget() { view_.reset(); }
    // Sends one JSON message to the page, when the program's own page is showing.
    void post(const std::string& message_json);
    // Runs a script in the page, when the program's own page is showing.
    void execute(const std::string& script);

private:
    bool showing_page();
    ComRef<ICoreWebView2> view_;
};

// The window's thread only.
class MainWindow {
public:
    // The page's calls, the failures of the web view's processes, the window's end and a
    // web view that cannot be made are reported to `events` until destroy(); the user's
    // close (WM_CLOSE) is put to `events` first, which may keep the window for the moment.
    MainWindow(const PageFiles& files, WindowEvents& events);
    // Destroys the window without reporting it.
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Creates the (hidden) window; false with the reason when that fails.
    bool create(std::string& error);
    // Starts the web view in the given data folder; the window shows once the page is
    // being loaded. A failure here is reported through WindowEvents::failed.
    void start(CreateEnvironment create_environment, const std::wstring& data_folder);
    // Loads the start page again in the web view (after its render process failed).
    void load_start_page();
    // Closes the web view, which its browser process has left unusable, and makes a new
    // one as start() does.
    void remake_web_view();
    // Destroys the window without reporting it (if it still exists).
    void destroy();
    std::shared_ptr<ViewLink> link() const { return link_; }

private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT handle_message(UINT message, WPARAM wparam, LPARAM lparam);
    void fail(const std::string& reason);
    HRESULT on_environment(HRESULT result, ICoreWebView2Environment* environment);
    HRESULT on_controller(HRESULT result, ICoreWebView2Controller* controller);
    void configure(ICoreWebView2* view);
    HRESULT on_resource_requested(ICoreWebView2WebResourceRequestedEventArgs* args);
    HRESULT on_message(ICoreWebView2WebMessageReceivedEventArgs* args);
    HRESULT on_process_failed(ICoreWebView2ProcessFailedEventArgs* args);
    void fit_view();
    void release_web_view();

    const PageFiles& files_;
    WindowEvents* events_;  // null once the window is being destroyed by its owner
    CreateEnvironment create_environment_ = nullptr;
    std::wstring data_folder_;
    bool shown_ = false;
    HWND window_ = nullptr;
    ComRef<ICoreWebView2Environment> environment_;
    ComRef<ICoreWebView2Controller> controller_;
    ComRef<ICoreWebView2> view_;
    std::shared_ptr<ViewLink> link_ = std::make_shared<ViewLink>();
};

}  // namespace krl::shell::webview2
