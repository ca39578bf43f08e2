/*
 * Reads whole files into a string and writes a file through a descriptor kept open between calls.
 * Results are 0 or an errno value, and a read or write that a signal interrupts is simply tried
 * again. The writing side shares handle_, where a negative value means that no file is open, so
 * open comes before write and close ends the sequence.
 */
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.hpp"

namespace krl::platform {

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
            // Saved first, since close may overwrite errno.
            const int err = errno;
            ::close(fd);
            return err;
        }
        used += static_cast<std::size_t>(n);
        if (n == 0 || static_cast<std::size_t>(n) < room) break;
        // A full read may mean more data: a file of 10000 bytes fills 8192, the buffer doubles to
        // 16384, and the next read brings 1808, which ends the loop.
        bytes.resize(bytes.size() * 2);
    }
    ::close(fd);
    bytes.resize(used);
    return 0;
}

int read_regular_file(const std::filesystem::path& file, std::size_t limit, std::string& bytes, LinkRule links) {
    // Not blocking, so that a fifo is refused rather than waited on.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == LinkRule::refuse ? O_NOFOLLOW : 0));
    if (fd < 0) return errno;
    struct stat st {};
    int error = 0;
    if (::fstat(fd, &st) != 0) error = errno;
    else if (S_ISDIR(st.st_mode)) error = EISDIR;
    else if (!S_ISREG(st.st_mode)) error = EINVAL;
    else if (static_cast<std::uint64_t>(st.st_size) > limit) error = EFBIG;
    // The size is a hint (the file may grow while read): at most limit + 1 bytes are taken.
    bytes.assign(error ? 0 : static_cast<std::size_t>(st.st_size) + 1, '\0');
    // The extra byte lets an unchanged file reach its end without growing the buffer: size 100
    // gives 101 bytes, one read of 100, then a read of 0. It also keeps the doubling from starting
    // at zero.
    std::size_t used = 0;
    while (!error) {
        if (used == bytes.size()) {
            if (bytes.size() > limit) {
                error = EFBIG;
                break;
            }
            // With a limit of 1000, a buffer of 808 grows to 1001 and not 1616; filling all 1001
            // proves the file too long.
            bytes.resize(std::min(bytes.size() * 2, limit + 1));
        }
        const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        else if (n == 0) break;
        else used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (!error && used > limit) error = EFBIG;
    bytes.resize(error ? 0 : used);
    return error;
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
    // Without this check a write before open would reach the system with descriptor -1.
    if (handle_ < 0) return EBADF;
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(static_cast<int>(handle_), bytes, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // The system may take only part: if 4096 of 10000 bytes go out, the next turn starts at
        // byte 4096 with 5904 left.
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

int OutputFile::close() {
    if (handle_ < 0) return 0;
    int fd = static_cast<int>(handle_);
    // Cleared before the system call because Linux frees the descriptor even when close reports an
    // error; a second attempt could close an unrelated file that got the same number.
    handle_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace krl::platform
