// This process and other programs: started, waited for or left to run.
#include "platform/platform.hpp"
#include "platform/system_error.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <climits>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace krl::platform {

unsigned long process_id() { return static_cast<unsigned long>(getpid()); }

bool process_exists(unsigned long pid) {
    if (pid == 0 || pid > static_cast<unsigned long>(INT_MAX)) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::optional<std::filesystem::path> program_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return path;
}

std::string user_id() { return std::to_string(::getuid()); }

ProgramResult run_program(const std::vector<std::string>& argv, std::string* output) {
    if (argv.empty()) return {system_error(ENOENT), -1};
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int pipe_fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output) {
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
            const int err = errno;
            posix_spawn_file_actions_destroy(&actions);
            return {system_error(err), -1};
        }
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    }
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (output) {
        ::close(pipe_fds[1]);
        if (rc == 0) {
            char buffer[4096];
            for (;;) {
                ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                output->append(buffer, static_cast<std::size_t>(n));
            }
        }
        ::close(pipe_fds[0]);
    }
    if (rc != 0) return {system_error(rc), -1};
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return {{}, -1};
    }
    return {{}, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

namespace {

// posix_spawn attributes and file actions that give the child the null device for its
// standard streams, so that it never holds the caller's terminal or pipes open.
class SpawnSetup {
public:
    explicit SpawnSetup(bool own_session) {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attributes_);
        for (int fd : {0, 1, 2})
            posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        if (own_session) posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSID);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
    }
    // Standard output on this descriptor instead of the null device.
    void output_to(int fd) { posix_spawn_file_actions_adddup2(&actions_, fd, 1); }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

// Pointers into the texts given, which must outlive the result.
std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

std::error_code start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
    SpawnSetup setup(true);
    auto argv = argv_of(program.native(), args);
    pid_t pid = 0;
    // glibc reports a failed exec here, so 0 means the program is running.
    return system_error(posix_spawn(&pid, program.c_str(), setup.actions(), setup.attributes(), argv.data(), environ));
}

std::error_code start_detached_until_line(const std::filesystem::path& program, const std::vector<std::string>& args,
                                          std::string& first_line) {
    first_line.clear();
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return system_error(errno);
    SpawnSetup setup(true);
    setup.output_to(pipe_fds[1]);
    auto argv = argv_of(program.native(), args);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), setup.actions(), setup.attributes(), argv.data(), environ);
    ::close(pipe_fds[1]);  // only the child writes now: its end closes the pipe
    if (rc != 0) {
        ::close(pipe_fds[0]);
        return system_error(rc);
    }
    constexpr std::size_t kMostLine = 4096;
    char c = 0;
    for (;;) {
        const ssize_t n = ::read(pipe_fds[0], &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1 || c == '\n' || first_line.size() >= kMostLine) break;
        first_line += c;
    }
    ::close(pipe_fds[0]);
    if (!first_line.empty() && first_line.back() == '\r') first_line.pop_back();
    // Collects its exit whenever that comes, so that no finished process is left behind.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

bool open_in_default_browser(const std::string& address) {
    // xdg-open may run the browser itself in the foreground and end only when the browser
    // does (its generic mode): it runs in a session of its own and is never waited for.
    SpawnSetup setup(true);
    const std::string opener = "xdg-open";  // found on PATH
    const std::vector<std::string> args = {address};
    auto argv = argv_of(opener, args);
    pid_t pid = 0;
    // glibc reports a failed exec here, so success means the opener is running.
    if (posix_spawnp(&pid, opener.c_str(), setup.actions(), setup.attributes(), argv.data(), environ) != 0)
        return false;
    // Collects its exit whenever that comes, so that no finished process is left behind;
    // the thread touches nothing else and ends with it (or with the program).
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

namespace {

// True when a path the kernel reports (absolute, links resolved; a removed file ends in
// " (deleted)") lies under `prefix`, which ends in a slash.
bool lies_under(std::string_view path, std::string_view prefix) { return path.starts_with(prefix); }

bool maps_file_under(const std::string& maps_file, const std::string& prefix) {
    std::ifstream maps(maps_file);
    std::string line;
    while (std::getline(maps, line)) {
        // address perms offset dev inode path: the path starts at the first '/' after the inode.
        const auto slash = line.find('/');
        if (slash != std::string::npos && lies_under(std::string_view(line).substr(slash), prefix)) return true;
    }
    return false;
}

bool has_file_open_under(const std::filesystem::path& fd_folder, const std::string& prefix) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(fd_folder, ec), end; !ec && it != end; it.increment(ec)) {
        char target[PATH_MAX];
        const ssize_t n = ::readlink(it->path().c_str(), target, sizeof target - 1);
        if (n > 0 && lies_under(std::string_view(target, static_cast<std::size_t>(n)), prefix)) return true;
    }
    return false;
}

std::string program_name(const std::filesystem::path& proc) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink((proc / "exe").c_str(), target, sizeof target - 1);
    if (n > 0) {
        std::string exe(target, static_cast<std::size_t>(n));
        if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
        return std::filesystem::path(exe).filename().string();
    }
    std::ifstream comm(proc / "comm");  // a process whose program the account may not see
    std::string name;
    std::getline(comm, name);
    return name;
}

}  // namespace

std::vector<ProcessHoldingFiles> processes_holding_files_under(const std::filesystem::path& folder) {
    std::vector<ProcessHoldingFiles> found;
    std::error_code ec;
    // The kernel names files by their resolved paths.
    const auto real = std::filesystem::weakly_canonical(folder, ec);
    if (ec) return found;
    std::string prefix = real.string();
    if (!prefix.ends_with('/')) prefix += '/';
    const auto self = static_cast<unsigned long>(::getpid());
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        const unsigned long pid = std::stoul(name);
        if (pid == self) continue;
        if (maps_file_under((it->path() / "maps").string(), prefix) || has_file_open_under(it->path() / "fd", prefix))
            found.push_back({pid, program_name(it->path())});
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return found;
}

}  // namespace krl::platform
