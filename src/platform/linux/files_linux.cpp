// Files and folders: created, written, read, copied and removed.
#include "platform/platform.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace krl::platform {

int create_folders(const std::filesystem::path& folder, bool owner_only) {
    if (folder.empty()) return 0;
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : EEXIST;
    auto parent = folder.parent_path();
    if (!parent.empty() && parent != folder) {
        if (int rc = create_folders(parent, owner_only)) return rc;
    }
    if (::mkdir(folder.c_str(), owner_only ? 0700 : 0777) != 0 && errno != EEXIST) return errno;
    return 0;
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

int create_new_file(const std::filesystem::path& file, std::string_view bytes, bool owner_only) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, owner_only ? 0600 : 0666);
    if (fd < 0) return errno;
    return write_all_and_close(fd, bytes);
}

int write_file(const std::filesystem::path& file, std::string_view bytes, bool owner_only) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, owner_only ? 0600 : 0666);
    if (fd < 0) return errno;
    // An existing file keeps its mode through O_TRUNC; tighten it as well.
    if (owner_only && ::fchmod(fd, 0600) != 0) {
        int err = errno;
        ::close(fd);
        return err;
    }
    return write_all_and_close(fd, bytes);
}

bool is_already_exists(int code) { return code == EEXIST; }

int remove_tree(const std::filesystem::path& path) {
    // Walks with lstat: a symbolic link is removed as a link and never followed.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    return ec.value();
}

// The copy is made in the kernel with sendfile so that a failed write keeps its own cause:
// std::filesystem::copy_file reports a short write (a full disk) as an input/output error.
int copy_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Not blocking, so that a fifo is refused rather than waited on.
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) return errno;
    struct stat st {};
    int error = ::fstat(in, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : ENOTSUP;
    const int out = error ? -1 : ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        if (!error) error = errno;
        ::close(in);
        return error;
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
    return error;
}

int make_owner_executable(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return errno;
    if (::chmod(file.c_str(), (st.st_mode & 07777) | S_IXUSR) != 0) return errno;
    return 0;
}

int read_file(const std::filesystem::path& file, std::string& bytes) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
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
            return err;
        }
        used += static_cast<std::size_t>(n);
        if (n == 0 || static_cast<std::size_t>(n) < room) break;
        bytes.resize(bytes.size() * 2);
    }
    ::close(fd);
    bytes.resize(used);
    return 0;
}

OutputFile::~OutputFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

int OutputFile::open(const std::filesystem::path& file) {
    if (handle_ >= 0) close();
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    handle_ = fd;
    return 0;
}

int OutputFile::write(const void* data, std::size_t size) {
    if (handle_ < 0) return EBADF;
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(static_cast<int>(handle_), bytes, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

int OutputFile::close() {
    if (handle_ < 0) return 0;
    int fd = static_cast<int>(handle_);
    handle_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
}

int create_private_folder(const std::filesystem::path& folder) {
    return ::mkdir(folder.c_str(), 0700) == 0 ? 0 : errno;
}

}  // namespace krl::platform
