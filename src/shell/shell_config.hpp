// The window's fixed configuration: one window, its page and the page's security policy.
// Kept in one header so the two window shells (GTK here, WebView2 on Windows) agree.
#pragma once
#include <chrono>
#include <string_view>

#include "manager/base/app_info.hpp"

namespace krl::shell {

inline constexpr std::string_view kWindowTitle = kProductName;
// What the program's process and window class are called (matches the desktop file).
inline constexpr std::string_view kProgramName = "kavrel-plugins-manager";

// Inner size at opening and the smallest inner size, in logical pixels.
inline constexpr int kInitialWidth = 900;
inline constexpr int kInitialHeight = 820;
inline constexpr int kMinimumWidth = 560;
inline constexpr int kMinimumHeight = 480;

// After the page's web process failed and the page was loaded again, how long a second
// failure is taken as the same fault rather than a new one (see RecoveryRule).
inline constexpr std::chrono::seconds kPageRecoveryPause{10};
// How long the page may hang (its web process reported unresponsive) before it is loaded
// again.
inline constexpr std::chrono::seconds kHangGrace{5};

// The page's own origin. Its files are served from inside the program under it, and the
// command bridge answers nothing else. WebView2 serves the page at an https address that
// it answers itself: ".invalid" can never reach the network, and the origin is a secure
// one (local storage, fetch) without a scheme of the program's own.
#ifdef _WIN32
inline constexpr std::string_view kPageScheme = "https";
inline constexpr std::string_view kPageHost = "app.kavrel.invalid";
inline constexpr std::string_view kPageOrigin = "https://app.kavrel.invalid";
inline constexpr std::string_view kStartPage = "https://app.kavrel.invalid/index.html";
#else
inline constexpr std::string_view kPageScheme = "kavrel";
inline constexpr std::string_view kPageHost = "app";
inline constexpr std::string_view kPageOrigin = "kavrel://app";
inline constexpr std::string_view kStartPage = "kavrel://app/index.html";
#endif

// The page's content security policy. The page tests read it from here (one string
// literal, possibly split over lines), so that the page is tested under this policy.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

// The global object through which the page reaches the native side. The page looks for
// this exact name and falls back to its substitute in a plain browser.
inline constexpr std::string_view kBridgeName = "krlBridge";

// The page's background (graphite), shown before the page paints its first frame.
inline constexpr double kBackgroundRed = 0x18 / 255.0;
inline constexpr double kBackgroundGreen = 0x1b / 255.0;
inline constexpr double kBackgroundBlue = 0x20 / 255.0;

// How a failure to start reads on standard error (followed by the reason).
inline constexpr std::string_view kStartFailurePrefix = "Kavrel Plugins Manager could not start: ";

}  // namespace krl::shell
