// WebView2's part of the command bridge script (shell/bridge_script.hpp has the rest).
#pragma once
#include <string>

namespace krl::shell::webview2 {

// The bridge script for WebView2. Calls go out with chrome.webview.postMessage({id, name,
// args}) and their answers ({id, ok, text}, shell/bridge_messages.hpp) come back as the
// web view's "message" events; events reach the page through event_delivery_script. A
// document of another origin gets no bridge.
std::string bridge_script();

}  // namespace krl::shell::webview2
