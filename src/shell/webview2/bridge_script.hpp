// The script that gives the page its command bridge in WebView2.
#pragma once
#include <string>

namespace krl::shell::webview2 {

// Defines the bridge object (invoke, listen) in the program's own page. Calls go out with
// chrome.webview.postMessage({id, name, args}); answers ({id, ok, text}) and events
// ({event, payload}) come back as the web view's "message" events.
std::string bridge_script();

}  // namespace krl::shell::webview2
