// The development server runs as a child process on Linux only.
#include "support/dev_server.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "support/test_support.hpp"

namespace krl::test {
namespace {

const std::string kReadyLine = "krl-devserver listening on http://127.0.0.1:";

}  // namespace

DevServerProcess::DevServerProcess(const std::vector<std::string>& extra_args) {
    std::vector<std::string> argv = {built_program("krl-devserver").string(), "--port", "0"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());

    int out_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(out_pipe[1], 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out_pipe[1]);

    // One thread reads the server's output for its whole life, so the server never blocks
    // on a full pipe; the constructor waits for the line that gives the port.
    reader_ = std::thread([this, fd = out_pipe[0]] {
        std::string pending;
        char buffer[4096];
        for (;;) {
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            pending.append(buffer, static_cast<size_t>(n));
            std::lock_guard lock(mutex_);
            for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
                lines_.push_back(pending.substr(0, end));
            changed_.notify_all();
        }
        close(fd);
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    });

    std::unique_lock lock(mutex_);
    auto ready = [&] {
        for (const auto& line : lines_)
            if (line.rfind(kReadyLine, 0) == 0) {
                port_ = std::stoi(line.substr(kReadyLine.size()));
                return true;
            }
        return false;
    };
    bool came_up = changed_.wait_for(lock, std::chrono::seconds(60), [&] { return ready() || ended_; }) && port_ > 0;
    std::string output;
    for (const auto& line : lines_) output += line + "\n";
    lock.unlock();
    if (!came_up) {
        stop();
        throw std::runtime_error("krl-devserver did not start:\n" + output);
    }
}

DevServerProcess::~DevServerProcess() { stop(); }

int DevServerProcess::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        for (int waited = 0; waitpid(pid_, &status, WNOHANG) == 0; ++waited) {
            if (waited == 1000) kill(pid_, SIGKILL);  // after ten seconds
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    return exit_status_;
}

std::vector<std::string> DevServerProcess::output_lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool DevServerProcess::wait_for_line(const std::vector<std::string>& texts) {
    std::unique_lock lock(mutex_);
    auto found = [&] {
        for (const auto& line : lines_) {
            bool all = true;
            for (const auto& text : texts) all = all && line.find(text) != std::string::npos;
            if (all) return true;
        }
        return false;
    };
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return found() || ended_; }) && found();
}

std::string last_code(const std::filesystem::path& codes_file, const std::string& email) {
    std::istringstream lines(read_file(codes_file));
    std::string line, code;
    while (std::getline(lines, line))
        if (line.rfind(email + " ", 0) == 0) code = line.substr(email.size() + 1);
    return code;
}

std::string sign_in_with_krl(const std::string& email, const std::filesystem::path& codes_file) {
    const auto krl = built_program("krl").string();
    const auto sent = run_program({krl, "invoke", "send_code", nlohmann::json{{"email", email}}.dump()});
    if (sent.status != 0) return "send_code: " + sent.err;
    const auto signed_in = run_program(
        {krl, "invoke", "sign_in", nlohmann::json{{"code", last_code(codes_file, email)}, {"email", email}}.dump()});
    return signed_in.status == 0 ? "" : "sign_in: " + signed_in.err;
}

}  // namespace krl::test
