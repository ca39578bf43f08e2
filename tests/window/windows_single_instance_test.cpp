// One copy of the window per sign-in session on Windows: the named mutex and bringing the
// running copy's window forward, with a window of the program's class standing in for the
// running copy's (the real window needs the WebView2 runtime, which Wine lacks).
#include <gtest/gtest.h>
#include <windows.h>

#include "shell/webview2/main_window.hpp"
#include "shell/webview2/single_instance.hpp"

namespace {

using krl::shell::webview2::kWindowClass;
using krl::shell::webview2::SingleInstance;

HWND make_window() {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = kWindowClass;
    RegisterClassExW(&window_class);
    return CreateWindowExW(0, kWindowClass, L"Kavrel Plugins Manager", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200, nullptr,
                           nullptr, window_class.hInstance, nullptr);
}

TEST(WindowsSingleInstance, TheFirstCopyRunsAndALaterOneRestoresItsWindowAndEnds) {
    SingleInstance first;
    EXPECT_FALSE(first.other_copy_runs(kWindowClass));

    // Another launch while the first copy is still starting: no window to find yet.
    {
        SingleInstance early;
        EXPECT_TRUE(early.other_copy_runs(kWindowClass));
    }

    HWND window = make_window();
    ASSERT_NE(window, nullptr);
    ShowWindow(window, SW_MINIMIZE);
    ASSERT_TRUE(IsIconic(window));
    {
        SingleInstance second;
        EXPECT_TRUE(second.other_copy_runs(kWindowClass));
    }
    EXPECT_FALSE(IsIconic(window)) << "the running copy's window stayed minimised";
    EXPECT_TRUE(IsWindowVisible(window));

    // Once the first copy lets go (as it begins to close), a launch runs on its own.
    first.release();
    SingleInstance next;
    EXPECT_FALSE(next.other_copy_runs(kWindowClass));
    DestroyWindow(window);
}

}  // namespace
