// The system's name, its environment variables and folders, and its error texts.
#include "platform/platform.hpp"
#include "platform/system_error.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits.h>
#include <unistd.h>

#include "platform/utf8.hpp"

namespace krl::platform {

std::string_view platform_name() { return "linux"; }

std::string_view executable_suffix() { return ""; }

std::optional<std::filesystem::path> env_os_value(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::filesystem::path(value);
}

std::optional<std::string> env_unicode_value(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    std::string text(value);
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::optional<std::string> host_name() {
    char buffer[HOST_NAME_MAX + 1] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
    std::string name(buffer);
    if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
    return name;
}

std::filesystem::path temp_dir() {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("/tmp") : dir;
}

std::string os_error_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

std::string os_error_text(const std::error_code& error) { return os_error_text(error.value()); }

std::string_view system_display_name() { return "Linux"; }

std::filesystem::path default_vst3_root() { return "/usr/local/lib/vst3"; }

std::error_code last_system_error() { return system_error(errno); }

}  // namespace krl::platform
