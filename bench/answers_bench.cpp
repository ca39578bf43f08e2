// Peak memory and time of the commands that read the server's answers, for hostile shapes
// of answer. For each case a loopback server sends the answer and krl (the built program,
// or another build named on the command line) runs the command once under /usr/bin/time,
// whose small process starts it, so that the peak resident memory it reports is krl's
// own; it is printed with the wall time, the answer's size, the result's size and the first
// line of any error.
//
//   krl-bench-answers KRL [MIB...]      (default sizes 4 and 31)
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <httplib.h>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Repeats `item` (with `separator` between) until the text reaches `bytes`.
std::string fill(const std::string& head, const std::function<std::string(std::size_t)>& item,
                 const std::string& separator, const std::string& tail, std::size_t bytes) {
    std::string text = head;
    for (std::size_t i = 0; text.size() + tail.size() < bytes; ++i) {
        if (i) text += separator;
        text += item(i);
    }
    return text + tail;
}

const std::string kRelease =
    R"("version":"1.0.0","platform":"linux","url":"https://example.com/a.zip","sha256":")" + std::string(64, 'a') +
    R"(","size":1000)";

// A catalogue as a vendor would publish it: products with five releases each.
std::string ordinary_catalogue(std::size_t bytes) {
    return fill(
        R"({"products":[)",
        [](std::size_t i) {
            std::string product = R"({"id":"plugin-)" + std::to_string(i) +
                                  R"(","name":"Plug-in","description":"Does something useful","category":"Dynamics","releases":[)";
            for (int r = 0; r < 5; ++r) {
                if (r) product += ',';
                product += "{" + kRelease + R"(,"notes":"Lower CPU use\nFixed a click","created":1700000000})";
            }
            return product + "]}";
        },
        ",", "]}", bytes);
}

struct Case {
    std::string command;
    std::string args;
    std::string shape;
    std::function<std::string(std::size_t)> answer;
    int status = 200;  // an error status sends the answer as an error body
};

std::vector<Case> cases() {
    const auto zeros = [](const std::string& head, const std::string& tail) {
        return [=](std::size_t n) { return fill(head, [](std::size_t) { return std::string("0"); }, ",", tail, n); };
    };
    const auto empties = [](const std::string& head, const std::string& tail) {
        return [=](std::size_t n) { return fill(head, [](std::size_t) { return std::string("{}"); }, ",", tail, n); };
    };
    const auto deep = [](std::size_t n) { return std::string(n, '['); };
    // One release holding as many distinct members as fit.
    const auto members = [](const std::string& head, const std::string& tail) {
        return [=](std::size_t n) {
            return fill(head + "{" + kRelease + ",",
                        [](std::size_t i) { return "\"m" + std::to_string(i) + "\":0"; }, ",", "}" + tail, n);
        };
    };
    const std::string verify = R"({"code":"123456","email":"a@b.c"})";
    const std::string start = R"({"email":"a@b.c"})";
    return {
        {"products", "{}", "ordinary catalogue", ordinary_catalogue},
        {"products", "{}", "[0,0,...] products", zeros(R"({"products":[)", "]}")},
        {"products", "{}", "[{},{},...] products", empties(R"({"products":[)", "]}")},
        {"products", "{}", "[[[[... (no end)", deep},
        {"products", "{}", "one release, distinct members",
         members(R"({"products":[{"id":"a","releases":[)", "]}]}")},
        {"app_update", "{}", "[0,0,...] releases", zeros(R"({"releases":[)", "]}")},
        {"app_update", "{}", "[{},{},...] releases", empties(R"({"releases":[)", "]}")},
        {"app_update", "{}", "[[[[... (no end)", deep},
        {"app_update", "{}", "one release, distinct members", members(R"({"releases":[)", "]}")},
        {"sign_in", verify, "[0,0,...]", zeros("[", "]")},
        {"sign_in", verify, "[{},{},...]", empties("[", "]")},
        {"sign_in", verify, "[[[[... (no end)", deep},
        {"send_code", start, "error 400: [0,0,...]", zeros("[", "]"), 400},
        {"send_code", start, "error 400: [[[[...", deep, 400},
    };
}

struct Run {
    double seconds = 0;
    long peak_kib = 0;
    std::uintmax_t result_bytes = 0;
    std::string error;
};

Run run_krl(const std::string& krl, const Case& c, const fs::path& dir) {
    const fs::path out = dir / "out", err = dir / "err", timed = dir / "time";
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        std::freopen(out.c_str(), "w", stdout);
        std::freopen(err.c_str(), "w", stderr);
        execl("/usr/bin/time", "time", "-f", "%M %e", "-o", timed.c_str(), krl.c_str(), "invoke", c.command.c_str(),
              c.args.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Run run;
    // The last line holds the figures (a failing command's status line comes first).
    std::ifstream times(timed);
    for (std::string line; std::getline(times, line);)
        if (std::sscanf(line.c_str(), "%ld %lf", &run.peak_kib, &run.seconds) == 2) break;
    run.result_bytes = fs::file_size(out);
    std::string line;
    std::getline(std::ifstream(err), line);
    run.error = line.substr(0, 70);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: krl-bench-answers KRL [MIB...]\n";
        return 2;
    }
    const std::string krl = fs::absolute(argv[1]).string();
    std::vector<std::size_t> sizes;
    for (int i = 2; i < argc; ++i) sizes.push_back(std::stoul(argv[i]));
    if (sizes.empty()) sizes = {4, 31};

    httplib::Server server;
    std::mutex mutex;
    std::string body;
    int status = 200;
    const auto answer = [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex);
        res.status = status;
        res.set_content(body, "application/json");
    };
    server.Get("/v1/products", answer);
    server.Get("/v1/app", answer);
    server.Post("/v1/auth/verify", answer);
    server.Post("/v1/auth/start", answer);
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });

    const fs::path dir = fs::temp_directory_path() / ("krl-bench-answers-" + std::to_string(getpid()));
    fs::create_directories(dir / "vst3");
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    std::ofstream(dir / "session.json") << R"({"server":")" << url << R"(","email":"a@b.c","token":"t"})";
    setenv("KRL_SERVER", url.c_str(), 1);
    setenv("KRL_SESSION_FILE", (dir / "session.json").c_str(), 1);
    setenv("KRL_VST3_ROOT", (dir / "vst3").c_str(), 1);
    setenv("TMPDIR", dir.c_str(), 1);

    // The program's own footprint, with an answer of two bytes.
    {
        std::lock_guard lock(mutex);
        body = "{}";
    }
    const Run idle = run_krl(krl, {"app_update", "{}", "", nullptr}, dir);
    std::printf("krl with a 2-byte answer: peak %.1f MiB\n\n", idle.peak_kib / 1024.0);
    std::printf("%-10s %-32s %6s %8s %9s %7s %9s  %s\n", "command", "answer", "MiB", "seconds", "peak MiB",
                "growth", "result MiB", "error");
    for (const std::size_t mib : sizes) {
        for (const auto& c : cases()) {
            {
                std::lock_guard lock(mutex);
                body = c.answer(mib << 20);
                status = c.status;
            }
            const Run run = run_krl(krl, c, dir);
            // Growth: the peak above the program's own footprint, over the answer's size.
            const double growth = (run.peak_kib - idle.peak_kib) / 1024.0 / static_cast<double>(mib);
            // Keep the session for the next case (a sign-in writes a new one).
            std::ofstream(dir / "session.json") << R"({"server":")" << url << R"(","email":"a@b.c","token":"t"})";
            std::printf("%-10s %-32s %6zu %8.2f %9.1f %6.1fx %9.1f  %s\n", c.command.c_str(), c.shape.c_str(), mib,
                        run.seconds, run.peak_kib / 1024.0, growth, run.result_bytes / 1048576.0, run.error.c_str());
            std::fflush(stdout);
        }
    }
    server.stop();
    thread.join();
    fs::remove_all(dir);
    return 0;
}
