// Files and folders: created, written, read, copied and removed.
#include "platform/platform.hpp"
#include "platform/system_error.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace krl::platform {

std::error_code create_folders(const std::filesystem::path& folder, bool owner_only) {
    if (folder.empty()) return {};
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) return system_error(S_ISDIR(st.st_mode) ? 0 : EEXIST);
    auto parent = folder.parent_path();
    if (!parent.empty() && parent != folder) {
        if (auto error = create_folders(parent, owner_only)) return error;
    }
    if (::mkdir(folder.c_str(), owner_only ? 0700 : 0755) != 0) return system_error(errno == EEXIST ? 0 : errno);
    // The umask must not close a shared folder to other accounts: its mode is set on the
    // folder just made, through a descriptor, so that a link put in its place is not followed.
    if (!owner_only) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return system_error(errno);
        const int rc = ::fchmod(fd, 0755) == 0 ? 0 : errno;
        ::close(fd);
        return system_error(rc);
    }
    return {};
}

std::error_code create_new_folder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0755) != 0) return system_error(errno);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return system_error(errno);
    const int rc = ::fchmod(fd, 0755) == 0 ? 0 : errno;
    ::close(fd);
    return system_error(rc);
}

std::optional<std::filesystem::path> account_temp_dir() {
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    if (!value || value[0] != '/') return std::nullopt;
    std::filesystem::path folder(value);
    if (!is_own_private_folder(folder)) return std::nullopt;
    return folder;
}

bool is_own_private_folder(const std::filesystem::path& folder) {
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

FileLock::~FileLock() { unlock(); }

std::error_code FileLock::lock(const std::filesystem::path& file) {
    unlock();
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return system_error(errno);
    struct stat st {};
    int error = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    // flock belongs to the open file, so two threads of one process exclude each other too.
    while (!error && ::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) error = errno;
    }
    if (error) {
        ::close(fd);
        return system_error(error);
    }
    handle_ = fd;
    return {};
}

void FileLock::unlock() {
    if (handle_ < 0) return;
    ::close(static_cast<int>(handle_));  // the lock goes with the descriptor
    handle_ = -1;
}

namespace {

int write_all_and_close(int fd, std::string_view bytes) {
    const char* data = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return err;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return errno;
    return 0;
}

}  // namespace

std::error_code create_new_file(const std::filesystem::path& file, std::string_view bytes, bool owner_only) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, owner_only ? 0600 : 0666);
    if (fd < 0) return system_error(errno);
    return system_error(write_all_and_close(fd, bytes));
}

std::error_code write_file(const std::filesystem::path& file, std::string_view bytes, bool owner_only) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, owner_only ? 0600 : 0666);
    if (fd < 0) return system_error(errno);
    // An existing file keeps its mode through O_TRUNC; tighten it as well.
    if (owner_only && ::fchmod(fd, 0600) != 0) {
        int err = errno;
        ::close(fd);
        return system_error(err);
    }
    return system_error(write_all_and_close(fd, bytes));
}

bool is_already_exists(const std::error_code& error) { return error == std::errc::file_exists; }

bool is_not_found(const std::error_code& error) { return error == std::errc::no_such_file_or_directory; }

std::error_code remove_tree(const std::filesystem::path& path) {
    // Walks with lstat: a symbolic link is removed as a link and never followed.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    return ec;
}

// The copy is made in the kernel with sendfile so that a failed write keeps its own cause:
// std::filesystem::copy_file reports a short write (a full disk) as an input/output error.
std::error_code copy_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Not blocking, so that a fifo is refused rather than waited on; a link is no file.
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (in < 0) return system_error(errno);
    struct stat st {};
    int error = ::fstat(in, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : ENOTSUP;
    // Created afresh: a link that someone put at the name is never followed, so the copy
    // cannot be sent into, or empty, a file elsewhere.
    const int out = error ? -1 : ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        if (!error) error = errno;
        ::close(in);
        return system_error(error);
    }
    for (;;) {
        const ssize_t sent = ::sendfile(out, in, nullptr, 1 << 30);
        if (sent > 0) continue;
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0) error = errno;
        break;
    }
    // The permissions are the source's, whatever the umask.
    if (!error && ::fchmod(out, st.st_mode & 07777) != 0) error = errno;
    if (::close(out) != 0 && !error) error = errno;
    ::close(in);
    return system_error(error);
}

std::error_code make_owner_executable(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return system_error(errno);
    if (::chmod(file.c_str(), (st.st_mode & 07777) | S_IXUSR) != 0) return system_error(errno);
    return {};
}

std::error_code read_file(const std::filesystem::path& file, std::string& bytes) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return system_error(errno);
    // Most files read here are small: one read usually takes all of it, and a regular
    // file's read returns less than asked only at its end.
    bytes.resize(8192);
    std::size_t used = 0;
    for (;;) {
        const std::size_t room = bytes.size() - used;
        const ssize_t n = ::read(fd, bytes.data() + used, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return system_error(err);
        }
        used += static_cast<std::size_t>(n);
        if (n == 0 || static_cast<std::size_t>(n) < room) break;
        bytes.resize(bytes.size() * 2);
    }
    ::close(fd);
    bytes.resize(used);
    return {};
}

namespace {

// Opens a file for reading without waiting on it (a fifo is refused rather than waited on),
// with its status in `st`. Gives the descriptor, or -1 with the failed call's errno in
// `error`. An open file that is a folder, no regular file or larger than `limit` keeps its
// descriptor (the caller closes it) and gives EISDIR, EINVAL or EFBIG in `error`.
int open_regular_file(const std::filesystem::path& file, std::uint64_t limit, LinkRule links, struct stat& st, int& error) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == LinkRule::refuse ? O_NOFOLLOW : 0));
    if (fd < 0) {
        error = errno;
        return -1;
    }
    if (::fstat(fd, &st) != 0) error = errno;
    else if (S_ISDIR(st.st_mode)) error = EISDIR;
    else if (!S_ISREG(st.st_mode)) error = EINVAL;
    else if (static_cast<std::uint64_t>(st.st_size) > limit) error = EFBIG;
    return fd;
}

}  // namespace

std::error_code read_regular_file(const std::filesystem::path& file, std::size_t limit, std::string& bytes, LinkRule links) {
    struct stat st {};
    int error = 0;
    const int fd = open_regular_file(file, limit, links, st, error);
    if (fd < 0) return system_error(error);
    // The size is a hint (the file may grow while read): at most limit + 1 bytes are taken.
    bytes.assign(error ? 0 : static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t used = 0;
    while (!error) {
        if (used == bytes.size()) {
            if (bytes.size() > limit) {
                error = EFBIG;
                break;
            }
            bytes.resize(std::min(bytes.size() * 2, limit + 1));
        }
        const std::size_t room = bytes.size() - used;
        const ssize_t n = ::read(fd, bytes.data() + used, room);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        else used += static_cast<std::size_t>(n);
        if (n == 0) break;
        // A short read that reached the size fstat gave is the end: no second call to learn
        // what the first one told (most files here are read whole in one). A short read
        // before it (a read is capped near 2 GiB, some file systems give less) goes on.
        if (n > 0 && static_cast<std::size_t>(n) < room && used >= static_cast<std::size_t>(st.st_size)) break;
    }
    ::close(fd);
    if (!error && used > limit) error = EFBIG;
    bytes.resize(error ? 0 : used);
    return system_error(error);
}

namespace {
// Root's and writable by no one else (a folder with the sticky bit still lets others put
// files in it, so it does not count as safe either).
bool administrator_alone(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }
}  // namespace

std::error_code read_administrator_file(const std::filesystem::path& file, std::size_t limit, std::string& bytes) {
    bytes.clear();
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return system_error(errno);
    struct stat st {};
    int error = 0;
    if (::fstat(fd, &st) != 0) error = errno;
    else if (!S_ISREG(st.st_mode)) error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    else if (!administrator_alone(st)) error = EPERM;
    else if (static_cast<std::uint64_t>(st.st_size) > limit) error = EFBIG;
    // The folders above: one that another account may write could have had the file swapped
    // for a link or another file before it was opened.
    for (auto folder = std::filesystem::absolute(file).parent_path(); !error; folder = folder.parent_path()) {
        struct stat fst {};
        if (::stat(folder.c_str(), &fst) != 0) error = errno;
        else if (!administrator_alone(fst)) error = EPERM;
        if (folder == folder.parent_path()) break;
    }
    while (!error) {
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        else if (n == 0) break;
        else if (bytes.size() + static_cast<std::size_t>(n) > limit) error = EFBIG;
        else bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (error) bytes.clear();
    return system_error(error);
}

std::optional<std::map<std::string, RegistryValue>> machine_registry_values(std::string_view) { return std::nullopt; }

OutputFile::~OutputFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::error_code OutputFile::open(const std::filesystem::path& file) {
    if (handle_ >= 0) close();
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return system_error(errno);
    handle_ = fd;
    return {};
}

std::error_code OutputFile::write(const void* data, std::size_t size) {
    if (handle_ < 0) return system_error(EBADF);
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(static_cast<int>(handle_), bytes, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_error(errno);
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

std::error_code OutputFile::close() {
    if (handle_ < 0) return {};
    int fd = static_cast<int>(handle_);
    handle_ = -1;
    return system_error(::close(fd) == 0 ? 0 : errno);
}

std::error_code create_private_folder(const std::filesystem::path& folder) {
    return system_error(::mkdir(folder.c_str(), 0700) == 0 ? 0 : errno);
}

std::error_code copy_link(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
    if (n < 0) return system_error(errno);
    if (static_cast<std::size_t>(n) >= target.size()) return system_error(ENAMETOOLONG);
    target.resize(static_cast<std::size_t>(n));
    return system_error(::symlink(target.c_str(), to.c_str()) == 0 ? 0 : errno);
}

}  // namespace krl::platform

namespace krl::platform {

namespace {

// Reads the size an open file had at its opening, in blocks, into `consume`; `error` is the
// opening's, and nothing is read when it is set. Gives the errno, or 0.
int read_blocks(int fd, const struct stat& st, int error,
                const std::function<bool(const char* data, std::size_t size)>& consume) {
    constexpr std::size_t kBlock = 1 << 16;
    auto block = std::make_unique<char[]>(kBlock);
    // What grows after the open is not read: the caller checks and uses the bytes it was given.
    std::uint64_t left = error ? 0 : static_cast<std::uint64_t>(st.st_size);
    while (!error && left > 0) {
        const ssize_t n = ::read(fd, block.get(), static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, left)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        else if (n == 0) break;  // the file was cut short: the caller's check finds it
        else if (!consume(block.get(), static_cast<std::size_t>(n))) error = ECANCELED;
        else left -= static_cast<std::uint64_t>(n);
    }
    return error;
}

}  // namespace

std::error_code read_regular_file_blocks(const std::filesystem::path& file, std::uint64_t limit, LinkRule links,
                                         const std::function<bool(const char* data, std::size_t size)>& consume) {
    struct stat st {};
    int error = 0;
    const int fd = open_regular_file(file, limit, links, st, error);
    if (fd < 0) return system_error(error);
    error = read_blocks(fd, st, error, consume);
    ::close(fd);
    return system_error(error);
}

std::error_code read_regular_file_held(const std::filesystem::path& file, std::uint64_t limit,
                                       const std::function<bool(const char* data, std::size_t size)>& consume,
                                       const std::function<std::error_code()>& while_held) {
    struct stat st {};
    int error = 0;
    const int fd = open_regular_file(file, limit, LinkRule::refuse, st, error);
    if (fd < 0) return system_error(error);
    error = read_blocks(fd, st, error, consume);
    const std::error_code result = error ? system_error(error) : while_held();
    ::close(fd);
    return result;
}

bool is_own_unshared_folder(const std::filesystem::path& folder) {
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 022) == 0;
}

std::error_code replace_by_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    return system_error(::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno);
}

}  // namespace krl::platform
