#include "shell/webview2/start_failure.hpp"

#include <windows.h>

#include "platform/platform.hpp"
#include "shell/shell_config.hpp"

namespace krl::shell::webview2 {

void report_start_failure(const std::string& reason) {
    const std::string text = std::string(kStartFailurePrefix) + reason;
    platform::write_standard_error(text + "\n");
    MessageBoxW(nullptr, platform::wide_text(text).c_str(), platform::wide_text(kWindowTitle).c_str(),
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace krl::shell::webview2
