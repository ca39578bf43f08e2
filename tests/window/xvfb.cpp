// Every window test program runs on a display of its own: an Xvfb server started for it
// (race-free: Xvfb picks a free display number and reports it), with the settings that
// keep WebKit steady there, and a session bus of its own: the window holds its name on the
// session bus so that a second launch only brings the first window forward, and windows of
// tests that run side by side must not find each other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

bool sandbox_works() {
    const char* argv[] = {"bwrap", "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/",
                          "--proc", "/proc", "--dev", "/dev", "true", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int error = posix_spawnp(&pid, "bwrap", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Starts `argv` with its standard output and error on /dev/null and reads one line that it
// writes to the file descriptor named by the argument "@FD@".
std::string start_and_read_line(std::vector<std::string> argv, pid_t& pid, const char* what) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);  // only the writing end goes to the program
    for (auto& argument : argv) {
        const auto at = argument.find("@FD@");
        if (at != std::string::npos) argument.replace(at, 4, std::to_string(fds[1]));
    }
    std::vector<char*> pointers;
    for (auto& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int error = posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (error) {
        close(fds[0]);
        throw std::runtime_error(std::string("cannot start ") + what);
    }
    std::string line;
    pollfd wait_for{fds[0], POLLIN, 0};
    char c;
    while (poll(&wait_for, 1, 15000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    if (line.empty()) throw std::runtime_error(std::string(what) + " reported nothing");
    return line;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

class XvfbEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        const std::string bus = start_and_read_line(
            {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=@FD@"}, bus_pid_,
            "the session bus");
        setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
        // GTK's accessibility bridge would look for the desktop's accessibility bus on it,
        // and on a busy machine wait for the bus to start one; nothing here reads it.
        setenv("NO_AT_BRIDGE", "1", 1);
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        fcntl(fds[0], F_SETFD, FD_CLOEXEC);  // only the writing end goes to Xvfb
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const std::string fd = std::to_string(fds[1]);
        const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                              "-noreset", nullptr};
        int error = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (error) throw std::runtime_error("cannot start Xvfb");
        std::string number;
        pollfd wait_for{fds[0], POLLIN, 0};
        char c;
        while (poll(&wait_for, 1, 15000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (number.empty()) throw std::runtime_error("Xvfb reported no display");
        setenv("DISPLAY", (":" + number).c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        // Overlay scroll bars keep WebKit redrawing under Xvfb.
        setenv("GTK_OVERLAY_SCROLLING", "0", 1);
        // WebKit puts its web process in a bubblewrap sandbox. Where the machine cannot make
        // one (a container without user namespaces, say), the page would never load: run
        // WebKit without it there, and only there.
        if (!sandbox_works()) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    }

    void TearDown() override {
        stop(pid_);
        stop(bus_pid_);
    }

private:
    pid_t pid_ = -1;
    pid_t bus_pid_ = -1;
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

}  // namespace
