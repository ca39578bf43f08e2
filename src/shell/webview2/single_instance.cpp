#include "shell/webview2/single_instance.hpp"

#include <string>

#include "manager/base/app_info.hpp"
#include "platform/platform.hpp"

namespace krl::shell::webview2 {

SingleInstance::~SingleInstance() { release(); }

bool SingleInstance::other_copy_runs(const wchar_t* window_class) {
    // "Local\": one per sign-in session, as each account's desktop has its own window.
    const std::wstring name = L"Local\\" + platform::wide_text(kAppIdentifier);
    mark_ = CreateMutexW(nullptr, FALSE, name.c_str());
    if (!mark_) return false;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
    CloseHandle(mark_);
    mark_ = nullptr;
    if (HWND window = FindWindowW(window_class, nullptr)) {
        if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
        // This launch is the foreground process (the user just started it), which may hand
        // the foreground to another window.
        SetForegroundWindow(window);
    }
    return true;
}

void SingleInstance::release() {
    if (mark_) CloseHandle(mark_);
    mark_ = nullptr;
}

}  // namespace krl::shell::webview2
