// The window's fixed configuration: one window, its page and the page's security policy.
// Kept in one header so the two window shells (GTK here, WebView2 on Windows) agree.
#pragma once
#include <chrono>
#include <string_view>

#include "manager/base/app_info.hpp"
#include "manager/base/tunables.hpp"

namespace krl::shell {

inline constexpr std::string_view kWindowTitle = kProductName;
// What the program's process and window class are called (matches the desktop file).
inline constexpr std::string_view kProgramName = "kavrel-plugins-manager";

// Inner size at opening and the smallest inner size, in logical pixels.
inline constexpr int kInitialWidth = 900;
inline constexpr int kInitialHeight = 820;
inline constexpr int kMinimumWidth = 560;
inline constexpr int kMinimumHeight = 480;

// How soon a second failure of the page's web process counts as the same fault (see
// RecoveryRule), and how long the page may hang before it is loaded again.
using tunables::kPageRecoveryPause;
using tunables::kHangGrace;

// The page's own origin. Its files are served from inside the program under it, and the
// command bridge answers nothing else. Each system's toolkit serves it its own way, so the
// scheme and host come from the shell's system part (src/shell/system_<system>.cmake).
#if !defined(KRL_PAGE_SCHEME) || !defined(KRL_PAGE_HOST)
#error "KRL_PAGE_SCHEME and KRL_PAGE_HOST come with krl_shell (src/shell/system_<system>.cmake)"
#endif
inline constexpr std::string_view kPageScheme = KRL_PAGE_SCHEME;
inline constexpr std::string_view kPageHost = KRL_PAGE_HOST;
inline constexpr std::string_view kPageOrigin = KRL_PAGE_SCHEME "://" KRL_PAGE_HOST;
inline constexpr std::string_view kStartPage = KRL_PAGE_SCHEME "://" KRL_PAGE_HOST "/index.html";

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
