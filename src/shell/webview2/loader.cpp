#include "shell/webview2/loader.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>

#include "platform/platform.hpp"

namespace krl::shell::webview2 {

namespace {

constexpr const wchar_t* kLoaderFile = L"WebView2Loader.dll";

std::string hresult_text(HRESULT result) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        DWORD(result), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring message(buffer ? buffer : L"", length);
    LocalFree(buffer);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L'.' ||
                                message.back() == L' '))
        message.pop_back();
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
    return message.empty() ? std::string("error ") + code : platform::utf8_from_wide(message) + " (" + code + ")";
}

}  // namespace

LoadedLoader load_loader() {
    const std::optional<std::filesystem::path> own = platform::program_path();
    if (!own) return {nullptr, nullptr, "the program's own folder is unknown"};
    const std::wstring path = (own->parent_path() / kLoaderFile).wstring();
    // By its full path, and its own imports from the system folder: a DLL of that name in
    // the current folder or on PATH is never picked up.
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module)
        return {nullptr, nullptr, "the WebView2 loader " + platform::utf8_from_wide(path) + " cannot be loaded: " +
                                      platform::os_error_text(platform::last_system_error())};
    auto* create = reinterpret_cast<CreateEnvironment>(
        reinterpret_cast<void*>(GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
    auto* version = reinterpret_cast<AvailableVersion>(
        reinterpret_cast<void*>(GetProcAddress(module, "GetAvailableCoreWebView2BrowserVersionString")));
    if (!create || !version)
        return {nullptr, nullptr, "the WebView2 loader " + platform::utf8_from_wide(path) + " is not one this program can use"};
    return {create, version, {}};
}

std::optional<std::string> missing_runtime(const LoadedLoader& loader) {
    LPWSTR version = nullptr;
    const HRESULT result = loader.available_version(nullptr, &version);
    const bool found = SUCCEEDED(result) && version && *version;
    CoTaskMemFree(version);
    if (found) return std::nullopt;
    return web_view_failure_text(FAILED(result) ? result : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

std::string web_view_failure_text(HRESULT result) {
    // The loader's answer when no WebView2 runtime (Evergreen or fixed version) is installed.
    if (result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
        return "the WebView2 runtime is not installed (install Microsoft Edge WebView2 Runtime, then start the "
               "program again)";
    return "the WebView2 web view cannot be created: " + hresult_text(result);
}

}  // namespace krl::shell::webview2
