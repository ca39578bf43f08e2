// Starting other programs: the installer and the browser opener, both detached.
#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/platform.hpp"

extern char** environ;

namespace krl::platform {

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

int start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
    SpawnSetup setup(true);
    auto argv = argv_of(program.native(), args);
    pid_t pid = 0;
    // glibc reports a failed exec here, so 0 means the program is running.
    return posix_spawn(&pid, program.c_str(), setup.actions(), setup.attributes(), argv.data(), environ);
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

}  // namespace krl::platform
