// Shared pieces of the C++ tests: scratch folders, environment changes undone at the end
// of a test, and real HTTP servers on 127.0.0.1.
#pragma once
#include <filesystem>
#include <functional>
#include <httplib.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace krl::test {

// A new empty folder under the system's temporary folder, removed at the end.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& part) const { return path_ / part; }

private:
    std::filesystem::path path_;
};

// Sets or clears environment variables for one test; the old values come back after.
class EnvGuard {
public:
    EnvGuard() = default;
    ~EnvGuard();
    EnvGuard& set(const std::string& name, const std::string& value);
    EnvGuard& unset(const std::string& name);

private:
    void remember(const std::string& name);
    std::map<std::string, std::optional<std::string>> saved_;
};

// An httplib server on 127.0.0.1 and a free port, running on its own thread.
class LoopbackServer {
public:
    LoopbackServer();
    ~LoopbackServer();
    httplib::Server& server() { return server_; }
    void start();  // call after the handlers are set
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);

// Runs a program and gives its exit status with what it wrote to each stream.
struct ProcessResult {
    int status = -1;
    std::string out;
    std::string err;
};
ProcessResult run_program(const std::vector<std::string>& argv, const std::string& input = {});

// The path of a program built by this project (krl, krl-devserver, ...).
std::filesystem::path built_program(const std::string& name);

#ifdef _WIN32
inline constexpr const char* kProgramSuffix = ".exe";
#else
inline constexpr const char* kProgramSuffix = "";
#endif

// Makes `link` a link to the folder `target`, as a developer links a build of a plug-in:
// a symbolic link on Linux, a junction on Windows. Gives "" or why it could not (Wine
// makes neither); see KRL_REQUIRE_LINK.
std::string make_folder_link(const std::filesystem::path& link, const std::filesystem::path& target);

// Makes `link` a symbolic link to the file `target` (which need not exist). On Windows
// that takes administrator rights or developer mode.
std::string make_file_link(const std::filesystem::path& link, const std::filesystem::path& target);

#ifdef _WIN32
// A junction (a mount-point reparse point) at `link` to the folder `target`.
std::string make_junction(const std::filesystem::path& link, const std::filesystem::path& target);
// A symbolic link; Windows allows it to administrators and in developer mode.
std::string make_symlink(const std::filesystem::path& link, const std::filesystem::path& target, bool folder);
// Under Wine only: a symbolic link of the Unix host (made with its ln), which Wine shows as
// a folder with the reparse-point attribute and no tag, and cannot delete itself;
// remove_host_link takes it away again.
std::string make_host_folder_link(const std::filesystem::path& link, const std::filesystem::path& target);
std::string remove_host_link(const std::filesystem::path& link);
// The running account's identifier ("S-1-5-..."), read from the process token: the tests'
// own reference, independent of how the program finds it.
std::wstring own_account_sid();
#endif

// Makes `folder` (0700 on Linux) and names it in XDG_RUNTIME_DIR, as a desktop session does:
// the account's own folder, where the program keeps its install locks and update folder.
// Gives the folder.
std::filesystem::path use_runtime_dir(EnvGuard& env, const std::filesystem::path& folder);

// True when this Windows program runs under Wine, which lacks some of the system's
// facilities (junctions, symbolic links, PowerShell); tests that need them say so and skip.
bool running_under_wine();

}  // namespace krl::test

// Skips the running test, with the reason, when the link could not be made.
#define KRL_REQUIRE_LINK(expr)                                      \
    do {                                                            \
        const std::string krl_link_problem = (expr);                \
        if (!krl_link_problem.empty()) GTEST_SKIP() << krl_link_problem; \
    } while (0)
