/*
 * Answers questions about the environment, the running process and what is at a path, and creates,
 * writes, copies and removes files and folders. Operations that change the disk return 0 or an
 * error number, which os_error_text turns into words; lookups return an empty optional or false
 * instead. No state is kept between calls, and each function that opens a descriptor closes it
 * before it returns or passes it to a helper that does.
 */
#include "platform/platform.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/utf8.hpp"

namespace krl::platform {

std::string_view platform_name() { return "linux"; }

std::string_view executable_suffix() { return ""; }

std::optional<std::filesystem::path> env_os_value(std::string_view name) {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::filesystem::path(value);
}

std::optional<std::string> env_unicode_value(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    std::string text(value);
    // A value that is not UTF-8 looks the same to the caller as a variable that is not set.
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::optional<std::string> host_name() {
    char buffer[HOST_NAME_MAX + 1] = {};
    // One byte less than the buffer is offered, so the last zero stays as terminator even if a
    // long name is cut without one.
    if (gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
    std::string name(buffer);
    if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
    return name;
}

std::filesystem::path temp_dir() {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    // The lookup fails when the folder named by the environment does not exist or is no folder.
    return ec ? std::filesystem::path("/tmp") : dir;
}

unsigned long process_id() { return static_cast<unsigned long>(getpid()); }

bool process_exists(unsigned long pid) {
    // To kill, 0 means the caller's own process group and a negative number a group or everyone; a
    // larger value could turn negative in the cast.
    if (pid == 0 || pid > static_cast<unsigned long>(INT_MAX)) return false;
    // Signal 0 delivers nothing and only checks the target. EPERM still proves that the process
    // exists, under another account.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::optional<std::filesystem::path> program_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return path;
}

std::string os_error_text(int code) {
    // Code 2 gives "No such file or directory (os error 2)" in the default locale.
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

std::string os_error_text(const std::error_code& error) { return os_error_text(error.value()); }

// Works from the top down by recursion: for a/b/c with only a present, the calls go back to a,
// then b and c are made. Folders already there keep their mode.
int create_folders(const std::filesystem::path& folder, bool owner_only) {
    if (folder.empty()) return 0;
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : EEXIST;
    auto parent = folder.parent_path();
    // A relative path ends in an empty parent and the root is its own parent; both must stop the
    // recursion.
    if (!parent.empty() && parent != folder) {
        if (int rc = create_folders(parent, owner_only)) return rc;
    }
    // EEXIST is accepted because another process may create the folder after the stat. It also
    // comes up for "a/b/", whose parent "a/b" has just been made by the recursion.
    if (::mkdir(folder.c_str(), owner_only ? 0700 : 0777) != 0 && errno != EEXIST) return errno;
    return 0;
}

namespace {

// Takes over the descriptor and closes it on success and on failure alike.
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
    // Some file systems report a failed write only at close, so its result counts.
    if (::close(fd) != 0) return errno;
    return 0;
}

}  // namespace

int create_new_file(const std::filesystem::path& file, std::string_view bytes, bool owner_only) {
    // O_EXCL makes the check and the creation one step, and a link at the path counts as existing.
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

// The two pointers select the vector's range constructor, so each argument becomes one string.
std::vector<std::string> command_line_arguments(int argc, char** argv) { return {argv, argv + argc}; }

void prepare_standard_streams() {}

bool is_already_exists(int code) { return code == EEXIST; }

int remove_tree(const std::filesystem::path& path) {
    // Walks with lstat: a symbolic link is removed as a link and never followed.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    return ec.value();
}

bool entry_exists(const std::filesystem::path& path) {
    struct stat st {};
    // lstat also finds a link whose target is missing; stat would not.
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_link(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool is_plain_folder(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::filesystem::path> final_path(const std::filesystem::path& path) {
    std::error_code ec;
    // canonical requires every part of the path to exist, so a link that leads nowhere gives
    // nothing.
    auto resolved = std::filesystem::canonical(path, ec);
    if (ec) return std::nullopt;
    return resolved;
}

// The copy is made in the kernel with sendfile so that a failed write keeps its own cause:
// std::filesystem::copy_file reports a short write (a full disk) as an input/output error.
int copy_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Not blocking, so that a fifo is refused rather than waited on.
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) return errno;
    struct stat st {};
    int error = ::fstat(in, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : ENOTSUP;
    // The target is opened only once the source is accepted, so a refused source leaves it
    // untouched. A new file stays private to its owner until the data is complete.
    const int out = error ? -1 : ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        if (!error) error = errno;
        ::close(in);
        return error;
    }
    for (;;) {
        // With no offset given, the source's own position advances, so each turn continues where
        // the last one stopped; 0 marks the end.
        const ssize_t sent = ::sendfile(out, in, nullptr, 1 << 30);
        if (sent > 0) continue;
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0) error = errno;
        break;
    }
    // The permissions are the source's, whatever the umask.
    if (!error && ::fchmod(out, st.st_mode & 07777) != 0) error = errno;
    // An earlier error is kept, as it is the cause.
    if (::close(out) != 0 && !error) error = errno;
    ::close(in);
    return error;
}

}  // namespace krl::platform
