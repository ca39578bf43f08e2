// The development server as a real process on 127.0.0.1, for integration tests.
#pragma once
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace krl::test {

class DevServerProcess {
public:
    // Starts krl-devserver on a free port with the extra options and waits until it listens;
    // throws std::runtime_error with what it printed when it does not come up.
    explicit DevServerProcess(const std::vector<std::string>& extra_args = {});
    ~DevServerProcess();  // stops it (SIGTERM) and waits for it
    DevServerProcess(const DevServerProcess&) = delete;
    DevServerProcess& operator=(const DevServerProcess&) = delete;

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    pid_t pid() const { return pid_; }

    // Stops the server and gives its exit status.
    int stop();

    // Every line the server has written to its standard output so far.
    std::vector<std::string> output_lines() const;

    // Waits until a line holding every one of the texts has appeared on the server's output
    // (it is read on another thread, so it may lag behind an HTTP answer); false after 10 s.
    bool wait_for_line(const std::vector<std::string>& texts);

private:
    pid_t pid_ = -1;
    int port_ = 0;
    int exit_status_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;  // a line came or the output closed
    bool ended_ = false;  // the server's output has closed
    std::vector<std::string> lines_;
};

// The last code a server started with --codes-file FILE recorded for the address.
std::string last_code(const std::filesystem::path& codes_file, const std::string& email);

// Signs the built krl in, as a user would: asks the server that KRL_SERVER names for a code
// and gives it back. Gives "" or the text of the step that failed.
std::string sign_in_with_krl(const std::string& email, const std::filesystem::path& codes_file);

}  // namespace krl::test
