// Drives the real window through WebKitWebDriver over plain HTTP on 127.0.0.1, and starts
// and watches programs, for the window tests.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace httplib {
class Client;
}

namespace krl::test {

// A program started by a test, ended (SIGTERM, then SIGKILL) if still running at the end.
class ChildProcess {
public:
    // Standard output and error go to `log`.
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& log);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The exit status once the program has ended within `limit`; -1 when it ended by a
    // signal; nothing when it is still running.
    std::optional<int> wait(std::chrono::milliseconds limit);
    void terminate();

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

int free_loopback_port();

class WebDriverError : public std::runtime_error {
public:
    WebDriverError(const std::string& error, const std::string& message)
        : std::runtime_error(error + ": " + message), error_(error) {}
    const std::string& error() const { return error_; }

private:
    std::string error_;
};

// One WebKitWebDriver process on a free loopback port.
class WebDriver {
public:
    explicit WebDriver(const std::filesystem::path& log);
    ~WebDriver();
    nlohmann::json request(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr);
    pid_t pid() const { return process_->pid(); }

private:
    int port_;
    std::unique_ptr<ChildProcess> process_;
    std::unique_ptr<httplib::Client> client_;
};

// One WebDriver session: the driver starts `binary` with `args` and drives its window.
class Session {
public:
    Session(WebDriver& driver, const std::filesystem::path& binary, const std::vector<std::string>& args);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    nlohmann::json run(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
    // The script gets a callback as its last argument and calls it with the result.
    nlohmann::json run_async(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
    // Waits until the page has loaded (document complete) and gives its address.
    std::string wait_for_page(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Polls a script until it gives true.
    bool wait_until(const std::string& script, std::chrono::milliseconds limit = std::chrono::seconds(10));
    std::string url();
    void click(const std::string& css_selector);
    // Types into the element as the keyboard would (after the text it holds).
    void type(const std::string& css_selector, const std::string& text);
    nlohmann::json window_rect();
    nlohmann::json set_window_rect(int width, int height);
    // Closes the window and the session, and waits until the program has ended.
    void close_window();
    // True once every program the driver started for this session has ended (a window
    // that closed by itself).
    bool programs_ended() const;

private:
    std::string path(const std::string& tail) const { return "/session/" + id_ + tail; }
    std::string element(const std::string& css_selector);
    void end();
    WebDriver& driver_;
    std::string id_;
    std::vector<pid_t> programs_;  // what the driver started for this session
    bool open_ = false;
};

}  // namespace krl::test
