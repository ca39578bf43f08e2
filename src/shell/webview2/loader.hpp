// WebView2Loader.dll, the SDK's small library that finds the WebView2 runtime, loaded at
// start-up from the program's own folder.
#pragma once
#include <windows.h>

#include "WebView2.h"

#include <optional>
#include <string>

namespace krl::shell::webview2 {

using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder, PCWSTR user_data_folder,
                                                    ICoreWebView2EnvironmentOptions* options,
                                                    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done);

using AvailableVersion = HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder, LPWSTR* version);

struct LoadedLoader {
    CreateEnvironment create_environment = nullptr;  // null when loading failed
    AvailableVersion available_version = nullptr;
    std::string error;                               // why, in words for the start failure
};

// Loads the loader from beside the program (never from the search path).
LoadedLoader load_loader();

// Nothing when a WebView2 runtime is installed, else why not: checked before any window is
// made, so that a machine without the runtime never sees one.
std::optional<std::string> missing_runtime(const LoadedLoader& loader);

// Why the web view could not be made, for the start failure: a missing runtime in words a
// user can act on, anything else as the system's message with its code.
std::string web_view_failure_text(HRESULT result);

}  // namespace krl::shell::webview2
