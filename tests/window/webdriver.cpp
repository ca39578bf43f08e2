#include "webdriver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace krl::test {

using namespace std::chrono_literals;

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int error = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error) throw std::runtime_error("cannot start " + argv[0]);
}

ChildProcess::~ChildProcess() { terminate(); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
    if (status_) return status_;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return status_;
        }
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

void ChildProcess::terminate() {
    if (status_ || pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!wait(5s)) {
        kill(pid_, SIGKILL);
        wait(5s);
    }
}

namespace {

// The live (not yet ended) children of a process.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string state;
        pid_t ppid = 0;
        fields >> state >> ppid;
        if (ppid == parent && state != "Z") children.push_back(pid_t(std::stol(name)));
    }
    return children;
}

bool has_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    return line.substr(line.rfind(')') + 2, 1) == "Z";
}

}  // namespace

int free_loopback_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t size = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        close(fd);
        throw std::runtime_error("no free port");
    }
    close(fd);
    return ntohs(address.sin_port);
}

WebDriver::WebDriver(const std::filesystem::path& log) : port_(free_loopback_port()) {
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port_), "--host=127.0.0.1"}, log);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(60, 0);
    for (int i = 0; i < 200; ++i) {
        if (auto answer = client_->Get("/status"); answer && answer->status == 200) return;
        if (process_->wait(0ms)) break;
        std::this_thread::sleep_for(25ms);
    }
    throw std::runtime_error("WebKitWebDriver did not start");
}

WebDriver::~WebDriver() = default;

nlohmann::json WebDriver::request(const std::string& method, const std::string& path, const nlohmann::json& body) {
    const std::string text = body.is_null() ? "{}" : body.dump();
    auto answer = method == "GET"      ? client_->Get(path)
                  : method == "DELETE" ? client_->Delete(path)
                                       : client_->Post(path, text, "application/json");
    if (!answer) throw std::runtime_error("no answer from WebKitWebDriver for " + method + " " + path);
    auto json = nlohmann::json::parse(answer->body, nullptr, false);
    if (json.is_discarded()) throw std::runtime_error("WebKitWebDriver answered " + answer->body);
    if (answer->status != 200) {
        const auto& value = json["value"];
        throw WebDriverError(value.value("error", "unknown"), value.value("message", answer->body));
    }
    return json["value"];
}

Session::Session(WebDriver& driver, const std::filesystem::path& binary, const std::vector<std::string>& args)
    : driver_(driver) {
    nlohmann::json options = {{"binary", binary.string()}, {"args", args}};
    nlohmann::json capabilities = {{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", options}}}}}};
    const auto before = children_of(driver_.pid());
    auto value = driver_.request("POST", "/session", capabilities);
    id_ = value.at("sessionId").get<std::string>();
    open_ = true;
    for (pid_t child : children_of(driver_.pid()))
        if (std::find(before.begin(), before.end(), child) == before.end()) programs_.push_back(child);
    if (programs_.empty()) throw std::runtime_error("WebKitWebDriver started no program for the session");
}

Session::~Session() { end(); }

void Session::end() {
    if (open_) {
        try {
            driver_.request("DELETE", "/session/" + id_);
        } catch (const std::exception&) {
        }
        open_ = false;
    }
    // The next window must not meet this one still shutting down (its storage, the
    // driver's port for it): wait for it, and end it politely if it lingers.
    for (pid_t program : programs_) {
        for (int i = 0; i < 600 && !has_ended(program); ++i) std::this_thread::sleep_for(50ms);
        if (!has_ended(program)) kill(program, SIGTERM);
    }
    programs_.clear();
}

nlohmann::json Session::run(const std::string& script, const nlohmann::json& args) {
    return driver_.request("POST", path("/execute/sync"), {{"script", script}, {"args", args}});
}

nlohmann::json Session::run_async(const std::string& script, const nlohmann::json& args) {
    return driver_.request("POST", path("/execute/async"), {{"script", script}, {"args", args}});
}

std::string Session::url() { return driver_.request("GET", path("/url")).get<std::string>(); }

std::string Session::wait_for_page(std::chrono::milliseconds limit) {
    if (!wait_until("return document.readyState === 'complete' && location.href !== 'about:blank';", limit))
        throw std::runtime_error("the page did not load");
    return url();
}

bool Session::wait_until(const std::string& script, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        try {
            if (run(script) == true) return true;
        } catch (const WebDriverError&) {
            // The page may be between documents; ask again.
        }
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(50ms);
    }
}

std::string Session::element(const std::string& css_selector) {
    auto element = driver_.request("POST", path("/element"), {{"using", "css selector"}, {"value", css_selector}});
    return element.begin().value().get<std::string>();
}

void Session::click(const std::string& css_selector) {
    driver_.request("POST", path("/element/" + element(css_selector) + "/click"), nlohmann::json::object());
}

void Session::type(const std::string& css_selector, const std::string& text) {
    driver_.request("POST", path("/element/" + element(css_selector) + "/value"), {{"text", text}});
}

bool Session::programs_ended() const {
    return std::all_of(programs_.begin(), programs_.end(), [](pid_t program) { return has_ended(program); });
}

nlohmann::json Session::window_rect() { return driver_.request("GET", path("/window/rect")); }

nlohmann::json Session::set_window_rect(int width, int height) {
    return driver_.request("POST", path("/window/rect"), {{"width", width}, {"height", height}});
}

void Session::close_window() {
    try {
        driver_.request("DELETE", path("/window"));
    } catch (const std::exception&) {
        // The window may take the driver's connection with it.
    }
    end();
}

}  // namespace krl::test
