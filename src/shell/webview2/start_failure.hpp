// How the window program tells that it could not start.
#pragma once
#include <string>

namespace krl::shell::webview2 {

// Writes "<product> could not start: <reason>" to standard error (the console the program
// was started from, if any) and shows it in a message box: a program started from its
// icon has no console, and would otherwise just not open.
void report_start_failure(const std::string& reason);

}  // namespace krl::shell::webview2
