#include "shell/webview2/ui_thread.hpp"

#include <windows.h>

#include <atomic>
#include <memory>
#include <set>

namespace krl::shell::webview2 {

namespace {

constexpr UINT kRunWork = WM_APP + 1;
constexpr const wchar_t* kClassName = L"kavrel-plugins-manager-ui-thread";
std::atomic<HWND> receiver{nullptr};
// Work waiting for its timer, by the timer's id (the work's own address). Window's thread only.
std::set<std::function<void()>*> timed;

void run_message(LPARAM data) {
    std::unique_ptr<std::function<void()>> work(reinterpret_cast<std::function<void()>*>(data));
    (*work)();
}

LRESULT CALLBACK receiver_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kRunWork) {
        run_message(lparam);
        return 0;
    }
    if (message == WM_TIMER) {
        KillTimer(window, wparam);
        auto* work = reinterpret_cast<std::function<void()>*>(wparam);
        if (timed.erase(work)) run_message(reinterpret_cast<LPARAM>(work));
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

bool start_ui_thread() {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = receiver_procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = kClassName;
    if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
    HWND window = CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, window_class.hInstance,
                                  nullptr);
    receiver.store(window);
    return window != nullptr;
}

void post_to_ui(std::function<void()> work) {
    HWND window = receiver.load();
    if (!window) return;
    auto* data = new std::function<void()>(std::move(work));
    if (!PostMessageW(window, kRunWork, 0, reinterpret_cast<LPARAM>(data))) delete data;
}

void post_to_ui_after(std::chrono::milliseconds delay, std::function<void()> work) {
    HWND window = receiver.load();
    if (!window) return;
    auto* data = new std::function<void()>(std::move(work));
    if (!SetTimer(window, reinterpret_cast<UINT_PTR>(data), UINT(delay.count()), nullptr)) {
        delete data;
        return;
    }
    timed.insert(data);
}

void stop_ui_thread() {
    HWND window = receiver.exchange(nullptr);
    if (!window) return;
    for (auto* work : timed) {
        KillTimer(window, reinterpret_cast<UINT_PTR>(work));
        delete work;
    }
    timed.clear();
    MSG message;
    while (PeekMessageW(&message, window, kRunWork, kRunWork, PM_REMOVE)) run_message(message.lParam);
    DestroyWindow(window);
}

}  // namespace krl::shell::webview2
