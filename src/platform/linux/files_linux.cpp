// Files the manager's own update prepares.
#include <cerrno>
#include <sys/stat.h>

#include "platform/platform.hpp"

namespace krl::platform {

int make_owner_executable(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return errno;
    if (::chmod(file.c_str(), (st.st_mode & 07777) | S_IXUSR) != 0) return errno;
    return 0;
}

}  // namespace krl::platform
