// The program's one window: a Win32 window holding a WebView2 controller that shows the
// page from inside the program and carries the command bridge.
#pragma once
#include <windows.h>

#include "WebView2.h"

#include <functional>
#include <memory>
#include <string>

#include "shell/page_files.hpp"
#include "shell/shell.hpp"
#include "shell/webview2/com_callback.hpp"
#include "shell/webview2/loader.hpp"

namespace krl::shell::webview2 {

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

class MainWindow {
public:
    // Calls `failed` with the reason when the web view cannot be made; the window is then
    // destroyed before anything showed.
    MainWindow(const PageFiles& files, std::function<void(const std::string&)> failed);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Creates the (hidden) window; false with the reason when that fails.
    bool create(std::string& error);
    // Starts the web view in the given data folder; the window shows once the page is
    // being loaded. A failure here is reported through `failed`.
    void start(CreateEnvironment create_environment, const std::wstring& data_folder);
    void set_handler(InvokeHandler handler) { handler_ = std::move(handler); }
    std::shared_ptr<ViewLink> link() const { return link_; }
    HWND handle() const { return window_; }

private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT handle_message(UINT message, WPARAM wparam, LPARAM lparam);
    void fail(const std::string& reason);
    HRESULT on_environment(HRESULT result, ICoreWebView2Environment* environment);
    HRESULT on_controller(HRESULT result, ICoreWebView2Controller* controller);
    void configure(ICoreWebView2* view);
    HRESULT on_resource_requested(ICoreWebView2WebResourceRequestedEventArgs* args);
    HRESULT on_message(ICoreWebView2WebMessageReceivedEventArgs* args);
    void fit_view();

    const PageFiles& files_;
    std::function<void(const std::string&)> failed_;
    HWND window_ = nullptr;
    ComRef<ICoreWebView2Environment> environment_;
    ComRef<ICoreWebView2Controller> controller_;
    ComRef<ICoreWebView2> view_;
    std::shared_ptr<ViewLink> link_ = std::make_shared<ViewLink>();
    InvokeHandler handler_;
};

}  // namespace krl::shell::webview2
