// Placing a folder tree under its final name: renames that never replace, the exchange of two
// entries, flushing to the disk, the folder's inherited rights and the folder's lock.
#include "platform/platform.hpp"
#include "platform/system_error.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace krl::platform {

std::error_code rename_new(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    return system_error(errno);
}

std::error_code exchange_entries(const std::filesystem::path& first, const std::filesystem::path& second) {
    if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) return {};
    return system_error(errno);
}

bool is_not_supported(const std::error_code& error) {
    // A file system without the exchange answers EINVAL; a kernel without renameat2 ENOSYS.
    return error == std::errc::invalid_argument || error == std::errc::function_not_supported ||
           error == std::errc::operation_not_supported;
}

std::error_code set_modified_now(const std::filesystem::path& path) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    return system_error(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno);
}

void start_writeback(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
}

void write_back_and_wait(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    ::close(fd);
}

namespace {

int fsync_path(const std::filesystem::path& path, int flags) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | flags);
    if (fd < 0) return errno;
    const int rc = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return rc;
}

}  // namespace

std::error_code flush_tree(const std::filesystem::path& tree) {
    // One flush of the whole file system waits for every file's data and writes the names
    // and sizes in one journal commit, where a flush per file would commit once per file
    // (measured: a third slower for 3,000 files, even from several threads). The unpacker has
    // taken most of the data to the disk by now (BackgroundWriteback).
    const int fd = ::open(tree.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return system_error(errno);
    const int rc = ::syncfs(fd) == 0 ? 0 : errno;
    ::close(fd);
    return system_error(rc);
}

std::error_code flush_folder(const std::filesystem::path& folder) {
    return system_error(fsync_path(folder, O_DIRECTORY));
}

namespace {

// The kernel's form of an access list in the system.posix_acl_* attributes: a version word,
// then entries of a tag, the rights and an id.
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint16_t kUserObj = 0x01;
constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr char kDefaultAcl[] = "system.posix_acl_default";

struct AclEntry {
    std::uint16_t tag;
    std::uint16_t perm;
    std::uint32_t id;
};

// The list a file of this mode gets from a folder's default list: the owner's rights are the
// file's own, and nobody gains execute rights on a file that has none.
std::string file_acl(const std::string& inherited, mode_t mode) {
    std::string acl = inherited;
    const bool executable = (mode & 0111) != 0;
    for (std::size_t at = sizeof(std::uint32_t); at + sizeof(AclEntry) <= acl.size(); at += sizeof(AclEntry)) {
        AclEntry entry;
        std::memcpy(&entry, acl.data() + at, sizeof entry);
        if (entry.tag == kUserObj) entry.perm = static_cast<std::uint16_t>((mode >> 6) & 7);
        else if (!executable) entry.perm &= 6;
        std::memcpy(acl.data() + at, &entry, sizeof entry);
    }
    return acl;
}

int give_rights(const std::filesystem::path& path, const std::string& inherited) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno;
    if (S_ISLNK(st.st_mode)) return 0;  // a link has no rights of its own
    if (!S_ISDIR(st.st_mode)) {
        const std::string acl = file_acl(inherited, st.st_mode);
        return ::lsetxattr(path.c_str(), kAccessAcl, acl.data(), acl.size(), 0) == 0 ? 0 : errno;
    }
    if (::lsetxattr(path.c_str(), kAccessAcl, inherited.data(), inherited.size(), 0) != 0) return errno;
    if (::lsetxattr(path.c_str(), kDefaultAcl, inherited.data(), inherited.size(), 0) != 0) return errno;
    std::error_code ec;
    std::filesystem::directory_iterator it(path, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        if (int rc = give_rights(it->path(), inherited)) return rc;
    return ec.value();
}

}  // namespace

std::error_code take_folder_rights(const std::filesystem::path& tree) {
    const auto folder = tree.parent_path();
    std::string inherited(4096, '\0');
    const ssize_t size = ::getxattr(folder.c_str(), kDefaultAcl, inherited.data(), inherited.size());
    if (size < 0) {
        // No default list (or none on this file system): entries made there keep their modes.
        if (errno == ENODATA || errno == ENOTSUP) return {};
        return system_error(errno);
    }
    inherited.resize(static_cast<std::size_t>(size));
    if (inherited.size() < sizeof(std::uint32_t)) return {};
    std::uint32_t version = 0;
    std::memcpy(&version, inherited.data(), sizeof version);
    if (version != kAclVersion) return system_error(ENOTSUP);
    return system_error(give_rights(tree, inherited));
}

FolderLock::~FolderLock() { unlock(); }

std::error_code FolderLock::lock(const std::filesystem::path& folder) {
    unlock();
    // Read access is all flock needs, so every account that may use the folder can take it.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return system_error(errno);
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        ::close(fd);
        return system_error(error);
    }
    handle_ = fd;
    return {};
}

void FolderLock::unlock() {
    if (handle_ < 0) return;
    ::close(static_cast<int>(handle_));
    handle_ = -1;
}

}  // namespace krl::platform
