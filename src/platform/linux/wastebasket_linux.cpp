// The desktop's wastebasket: what the trash rules need to know of entries and folders.
// Linux has no Recycle Bin; its trash is a layout of folders that the core writes itself.
#include "platform/platform.hpp"
#include "platform/system_error.hpp"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace krl::platform {

std::optional<std::uint64_t> file_system_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_dev);
}

bool may_change_entries(const std::filesystem::path& folder) {
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

bool is_sticky_plain_folder(const std::filesystem::path& folder) {
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
}

std::string local_time_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&now, &local);
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return std::string(text, n);
}

bool has_recycle_bin(const std::filesystem::path&) { return false; }

std::optional<std::uint64_t> recycle_bin_items(const std::filesystem::path&) { return std::nullopt; }

std::error_code move_to_recycle_bin(const std::filesystem::path&) { return system_error(ENOTSUP); }

}  // namespace krl::platform
