#include "shell/webview2/main_window.hpp"

#include <shellapi.h>
#include <shlwapi.h>

#include <optional>
#include <string_view>

#include "platform/platform.hpp"
#include "shell/bridge_messages.hpp"
#include "shell/command_bridge.hpp"
#include "shell/page_address.hpp"
#include "shell/shell_config.hpp"
#include "shell/webview2/bridge_script.hpp"

namespace krl::shell::webview2 {

namespace {


using EnvironmentDone = Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                 IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                 ICoreWebView2Environment*>;
using ControllerDone = Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                ICoreWebView2Controller*>;
using ResourceRequested = Callback<ICoreWebView2WebResourceRequestedEventHandler,
                                   IID_ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                                   ICoreWebView2WebResourceRequestedEventArgs*>;
using NavigationStarting = Callback<ICoreWebView2NavigationStartingEventHandler,
                                    IID_ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                    ICoreWebView2NavigationStartingEventArgs*>;
using NewWindowRequested = Callback<ICoreWebView2NewWindowRequestedEventHandler,
                                    IID_ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                    ICoreWebView2NewWindowRequestedEventArgs*>;
using MessageReceived = Callback<ICoreWebView2WebMessageReceivedEventHandler,
                                 IID_ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                                 ICoreWebView2WebMessageReceivedEventArgs*>;
using ProcessFailed = Callback<ICoreWebView2ProcessFailedEventHandler, IID_ICoreWebView2ProcessFailedEventHandler,
                              ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>;
using ContextMenuRequested = Callback<ICoreWebView2ContextMenuRequestedEventHandler,
                                      IID_ICoreWebView2ContextMenuRequestedEventHandler, ICoreWebView2*,
                                      ICoreWebView2ContextMenuRequestedEventArgs*>;

// Hands a handler to an add_... call, which keeps its own reference.
template <typename Handler, typename Add>
void subscribe(Add add, Handler* handler) {
    EventRegistrationToken token;
    add(handler, &token);
    handler->Release();
}

// Another address the user asked for opens in the user's browser or mail program.
void open_outside(const wchar_t* uri) { ShellExecuteW(nullptr, L"open", uri, nullptr, nullptr, SW_SHOWNORMAL); }

// Only editing items stay in the page's menu: no reload, back, save, print or inspector.
bool keeps_menu_item(std::wstring_view name) {
    for (std::wstring_view kept : {L"cut", L"copy", L"paste", L"pasteAndMatchStyle", L"selectAll", L"undo", L"redo"})
        if (name == kept) return true;
    return false;
}

std::wstring response_headers(std::string_view content_type) {
    std::string headers;
    for (const auto& header : page_response_headers(content_type)) {
        headers.append(header.name).append(": ").append(header.value).append("\r\n");
    }
    return platform::wide_text(headers);
}

// A size in logical pixels as the frame size for the window's DPI.
SIZE frame_size(HWND window, int width, int height) {
    const UINT dpi = GetDpiForWindow(window);
    RECT rect{0, 0, MulDiv(width, int(dpi), 96), MulDiv(height, int(dpi), 96)};
    AdjustWindowRectExForDpi(&rect, DWORD(GetWindowLongPtrW(window, GWL_STYLE)), FALSE,
                             DWORD(GetWindowLongPtrW(window, GWL_EXSTYLE)), dpi);
    return {rect.right - rect.left, rect.bottom - rect.top};
}

}  // namespace

bool ViewLink::showing_page() {
    CoText source;
    return view_ && SUCCEEDED(view_->get_Source(source.put())) && is_page_address(platform::utf8_from_wide(source.get()));
}

void ViewLink::post(const std::string& message_json) {
    if (showing_page()) view_->PostWebMessageAsJson(platform::wide_text(message_json).c_str());
}

void ViewLink::execute(const std::string& script) {
    if (showing_page()) view_->ExecuteScript(platform::wide_text(script).c_str(), nullptr);
}

MainWindow::MainWindow(const PageFiles& files, WindowEvents& events) : files_(files), events_(&events) {}

MainWindow::~MainWindow() { destroy(); }

void MainWindow::destroy() {
    events_ = nullptr;
    if (window_) DestroyWindow(window_);
}

bool MainWindow::create(std::string& error) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.style = CS_HREDRAW | CS_VREDRAW;
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = instance;
    window_class.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
    window_class.hIconSm = window_class.hIcon;
    window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // the arrow
    window_class.hbrBackground = CreateSolidBrush(
        RGB(int(kBackgroundRed * 255 + 0.5), int(kBackgroundGreen * 255 + 0.5), int(kBackgroundBlue * 255 + 0.5)));
    window_class.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        error = "the window class cannot be registered (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    window_ = CreateWindowExW(0, kWindowClass, platform::wide_text(kWindowTitle).c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                              CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, this);
    if (!window_) {
        error = "the window cannot be created (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    // The inner size in logical pixels, whatever the display's scale; the system places it.
    const SIZE size = frame_size(window_, kInitialWidth, kInitialHeight);
    SetWindowPos(window_, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    return true;
}

void MainWindow::start(CreateEnvironment create_environment, const std::wstring& data_folder) {
    create_environment_ = create_environment;
    data_folder_ = data_folder;
    auto* done = EnvironmentDone::make(
        [this](HRESULT result, ICoreWebView2Environment* environment) { return on_environment(result, environment); });
    const HRESULT result = create_environment(nullptr, data_folder.c_str(), nullptr, done);
    done->Release();
    if (FAILED(result)) fail(web_view_failure_text(result));
}

void MainWindow::load_start_page() {
    if (view_) view_->Navigate(platform::wide_text(kStartPage).c_str());
}

void MainWindow::release_web_view() {
    link_->forget();
    if (controller_) controller_->Close();
    view_.reset();
    controller_.reset();
    environment_.reset();
}

void MainWindow::remake_web_view() {
    // The browser process has gone: the environment went with it, so all three are made
    // again, in the same data folder (the page's local storage stays).
    release_web_view();
    if (window_ && create_environment_) start(create_environment_, data_folder_);
}

void MainWindow::fail(const std::string& reason) {
    // The lifecycle ends the program and takes the window down.
    if (events_) events_->failed(reason);
}

HRESULT MainWindow::on_environment(HRESULT result, ICoreWebView2Environment* environment) {
    if (FAILED(result) || !environment) {
        fail(web_view_failure_text(FAILED(result) ? result : E_FAIL));
        return S_OK;
    }
    if (!window_) return S_OK;
    environment->AddRef();
    environment_ = ComRef<ICoreWebView2Environment>(environment);
    auto* done = ControllerDone::make(
        [this](HRESULT result, ICoreWebView2Controller* controller) { return on_controller(result, controller); });
    const HRESULT started = environment->CreateCoreWebView2Controller(window_, done);
    done->Release();
    if (FAILED(started)) fail(web_view_failure_text(started));
    return S_OK;
}

HRESULT MainWindow::on_controller(HRESULT result, ICoreWebView2Controller* controller) {
    if (FAILED(result) || !controller) {
        fail(web_view_failure_text(FAILED(result) ? result : E_FAIL));
        return S_OK;
    }
    if (!window_) return S_OK;
    controller->AddRef();
    controller_ = ComRef<ICoreWebView2Controller>(controller);
    if (FAILED(controller->get_CoreWebView2(view_.put())) || !view_) {
        fail(web_view_failure_text(E_FAIL));
        return S_OK;
    }
    if (auto controller2 = controller_.query<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2)) {
        const COREWEBVIEW2_COLOR background{255, BYTE(kBackgroundRed * 255 + 0.5), BYTE(kBackgroundGreen * 255 + 0.5),
                                            BYTE(kBackgroundBlue * 255 + 0.5)};
        controller2->put_DefaultBackgroundColor(background);
    }
    configure(view_.get());
    link_->set(view_.get());
    fit_view();
    view_->Navigate(platform::wide_text(kStartPage).c_str());
    if (!shown_) {
        // Once: a web view made again after a failure does not take the foreground.
        shown_ = true;
        ShowWindow(window_, SW_SHOWNORMAL);
        SetForegroundWindow(window_);
    }
    controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    return S_OK;
}

void MainWindow::configure(ICoreWebView2* view) {
    ComRef<ICoreWebView2Settings> settings;
    if (SUCCEEDED(view->get_Settings(settings.put())) && settings) {
        settings->put_AreDevToolsEnabled(FALSE);
        settings->put_IsStatusBarEnabled(FALSE);
        settings->put_IsZoomControlEnabled(FALSE);
        if (auto settings3 = settings.query<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3))
            settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
    }

    // The page's files, answered from inside the program at the page's own origin.
    view->AddWebResourceRequestedFilter((platform::wide_text(kPageOrigin) + L"/*").c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    subscribe([view](auto* handler, auto* token) { return view->add_WebResourceRequested(handler, token); },
              ResourceRequested::make([this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                  return on_resource_requested(args);
              }));

    // The window shows only the program's own page (and never a second window). An
    // address the user follows elsewhere opens in the user's browser instead.
    subscribe([view](auto* handler, auto* token) { return view->add_NavigationStarting(handler, token); },
              NavigationStarting::make([](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                  CoText uri;
                  args->get_Uri(uri.put());
                  if (is_page_address(platform::utf8_from_wide(uri.get()))) return S_OK;
                  args->put_Cancel(TRUE);
                  BOOL by_user = FALSE;
                  args->get_IsUserInitiated(&by_user);
                  if (by_user && is_browser_address(platform::utf8_from_wide(uri.get()))) open_outside(uri.get());
                  return S_OK;
              }));
    subscribe([view](auto* handler, auto* token) { return view->add_NewWindowRequested(handler, token); },
              NewWindowRequested::make([](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                  args->put_Handled(TRUE);  // handled, with no new window given: none opens
                  CoText uri;
                  args->get_Uri(uri.put());
                  BOOL by_user = FALSE;
                  args->get_IsUserInitiated(&by_user);
                  if (by_user && is_browser_address(platform::utf8_from_wide(uri.get()))) open_outside(uri.get());
                  return S_OK;
              }));

    ComRef<ICoreWebView2_11> view11;
    if (SUCCEEDED(view->QueryInterface(IID_ICoreWebView2_11, reinterpret_cast<void**>(view11.put()))) && view11) {
        subscribe([&view11](auto* handler, auto* token) { return view11->add_ContextMenuRequested(handler, token); },
                  ContextMenuRequested::make([](ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs* args) {
                      ComRef<ICoreWebView2ContextMenuItemCollection> items;
                      if (FAILED(args->get_MenuItems(items.put())) || !items) return S_OK;
                      UINT32 count = 0;
                      items->get_Count(&count);
                      for (UINT32 index = count; index-- > 0;) {
                          ComRef<ICoreWebView2ContextMenuItem> item;
                          CoText name;
                          if (FAILED(items->GetValueAtIndex(index, item.put())) || !item ||
                              FAILED(item->get_Name(name.put())) || !keeps_menu_item(name.get()))
                              items->RemoveValueAtIndex(index);
                      }
                      items->get_Count(&count);
                      if (count == 0) args->put_Handled(TRUE);  // no menu at all
                      return S_OK;
                  }));
    }

    // A browser process that ends, or a page's render process that ends or hangs, goes to
    // the lifecycle, which brings the page back.
    subscribe([view](auto* handler, auto* token) { return view->add_ProcessFailed(handler, token); },
              ProcessFailed::make([this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                  return on_process_failed(args);
              }));

    // The command bridge: the script in every document of the own origin, calls in as
    // web messages.
    view->AddScriptToExecuteOnDocumentCreated(platform::wide_text(bridge_script()).c_str(), nullptr);
    subscribe([view](auto* handler, auto* token) { return view->add_WebMessageReceived(handler, token); },
              MessageReceived::make([this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                  return on_message(args);
              }));
}

HRESULT MainWindow::on_process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
    if (!events_ || FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
    switch (kind) {
        case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
            events_->page_ended(PageEnd::browser_exited);
            break;
        case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
            events_->page_ended(PageEnd::renderer_exited);
            break;
        case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
            events_->page_ended(PageEnd::renderer_unresponsive);
            break;
        default:
            // A subframe's, the GPU's or a helper's process: the runtime makes it again
            // itself, and the page (which has no subframes) goes on.
            break;
    }
    return S_OK;
}

HRESULT MainWindow::on_resource_requested(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComRef<ICoreWebView2WebResourceRequest> request;
    CoText uri;
    if (FAILED(args->get_Request(request.put())) || !request || FAILED(request->get_Uri(uri.put()))) return S_OK;
    const std::optional<std::string> path = page_request_path(platform::utf8_from_wide(uri.get()));
    const std::optional<PageFile> file = path ? files_.resolve(*path) : std::nullopt;
    ComRef<ICoreWebView2WebResourceResponse> response;
    if (!file) {
        environment_->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"", response.put());
    } else {
        ComRef<IStream> stream(
            SHCreateMemStream(reinterpret_cast<const BYTE*>(file->data.data()), UINT(file->data.size())));
        environment_->CreateWebResourceResponse(stream.get(), 200, L"OK",
                                                response_headers(file->content_type).c_str(), response.put());
    }
    if (response) args->put_Response(response.get());
    return S_OK;
}

HRESULT MainWindow::on_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
    CoText source, json;
    args->get_Source(source.put());
    if (FAILED(args->get_WebMessageAsJson(json.put()))) return S_OK;
    const std::string message = platform::utf8_from_wide(json.get());
    const auto answer = [link = link_](const std::string& id, bool ok, std::string_view text) {
        link->post(bridge_answer_json(id, ok, text));
    };
    if (!is_page_address(platform::utf8_from_wide(source.get()))) {
        // Nothing is posted into another origin's page: its call is dropped unanswered.
        return S_OK;
    }
    auto call = read_bridge_call(message);
    if (!call) {
        answer(bridge_call_id(message), false, kMalformedCallText);
        return S_OK;
    }
    if (!events_) {
        answer(call->id, false, declined_call_text(call->name));
        return S_OK;
    }
    events_->call(call->name, std::move(call->args),
                  [answer, id = call->id](bool ok, const std::string& text) { answer(id, ok, text); });
    return S_OK;
}

void MainWindow::fit_view() {
    if (!controller_) return;
    RECT bounds;
    GetClientRect(window_, &bounds);
    controller_->put_Bounds(bounds);
}

LRESULT CALLBACK MainWindow::procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* self = static_cast<MainWindow*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        self->window_ = window;
    }
    auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    return self ? self->handle_message(message, wparam, lparam) : DefWindowProcW(window, message, wparam, lparam);
}

LRESULT MainWindow::handle_message(UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_SIZE:
            fit_view();
            return 0;
        case WM_MOVE:
        case WM_MOVING:
            if (controller_) controller_->NotifyParentWindowPositionChanged();
            break;
        case WM_GETMINMAXINFO: {
            // The smallest inner size, in logical pixels at the window's current scale.
            const SIZE smallest = frame_size(window_, kMinimumWidth, kMinimumHeight);
            auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
            limits->ptMinTrackSize = {smallest.cx, smallest.cy};
            return 0;
        }
        case WM_DPICHANGED: {
            const auto* suggested = reinterpret_cast<const RECT*>(lparam);
            SetWindowPos(window_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                         suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_CLOSE:
            // The user's close (the title bar, Alt+F4, the taskbar) is put to the lifecycle
            // first, which may keep the window while work runs; left to DefWindowProc, the
            // window is destroyed.
            if (events_ && !events_->close_requested()) return 0;
            break;
        case WM_SETFOCUS:
            if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
            return 0;
        case WM_DESTROY: {
            release_web_view();
            HWND window = window_;
            window_ = nullptr;
            SetWindowLongPtrW(window, GWLP_USERDATA, 0);
            if (events_) events_->closed();
            return 0;
        }
        default:
            break;
    }
    return DefWindowProcW(window_, message, wparam, lparam);
}

}  // namespace krl::shell::webview2
