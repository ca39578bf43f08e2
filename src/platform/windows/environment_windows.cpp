// The system's name, its environment variables and folders, and its error texts.
#include "platform/platform.hpp"

#include "platform/windows/win_support.hpp"

namespace krl::platform {

using win::Handle;

std::string_view platform_name() { return "windows"; }

namespace {

// The variable's value as the process environment holds it (names are compared without
// regard to case by the system itself), or nothing when it is not set.
std::optional<std::wstring> environment_value(std::string_view name) {
    const std::wstring wide_name = win::widen(name);
    std::wstring value(256, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) {
            // Zero is both "not set" and "set to the empty string".
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::wstring();
        }
        if (length < value.size()) {
            value.resize(length);
            return value;
        }
        value.resize(length);  // the size needed, with its terminator
    }
}

}  // namespace

std::optional<std::filesystem::path> env_os_value(std::string_view name) {
    auto value = environment_value(name);
    if (!value) return std::nullopt;
    return std::filesystem::path(std::move(*value));
}

std::optional<std::string> env_unicode_value(std::string_view name) {
    auto value = environment_value(name);
    if (!value) return std::nullopt;
    return win::narrow_strict(*value);
}

std::optional<std::string> host_name() {
    wchar_t buffer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!::GetComputerNameW(buffer, &size) || size == 0) return std::nullopt;
    return win::narrow_strict(std::wstring_view(buffer, size));
}

std::filesystem::path temp_dir() {
    wchar_t buffer[MAX_PATH + 2] = {};
    const DWORD length = ::GetTempPathW(MAX_PATH + 2, buffer);
    if (length == 0 || length > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp");
    return std::filesystem::path(std::wstring(buffer, length));
}

std::string os_error_text(int code) {
    LPWSTR message = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&message), 0, nullptr);
    std::wstring text = length ? std::wstring(message, length) : std::wstring(L"unknown error");
    if (message) ::LocalFree(message);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
    return win::narrow(text) + " (os error " + std::to_string(code) + ")";
}

std::string os_error_text(const std::error_code& error) {
    // The standard library reports some failures with Windows codes and others with C
    // library (errno) codes; only the former are the system's to describe.
    if (error.category() == std::system_category()) return os_error_text(error.value());
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

std::string_view executable_suffix() { return ".exe"; }

std::string_view system_display_name() { return "Windows"; }

std::filesystem::path default_vst3_root() {
    // Windows' folder of common program files; an empty value counts as not set.
    auto common = env_os_value("CommonProgramFiles");
    std::filesystem::path base = (common && !common->empty()) ? *common : std::filesystem::path(L"C:\\Program Files\\Common Files");
    return base / L"VST3";
}

std::error_code last_system_error() { return win::last_system_error(); }

}  // namespace krl::platform
