// Stands in for pkexec in the tests that meet folders the account may not write. Installed
// set-user-id root (executable by the test account's group only) first on PATH, it appends
// its arguments as one JSON line to "pkexec-calls.jsonl" beside itself, then either runs
// them as root in pkexec's clean environment (with PKEXEC_UID) or, as a user who said No,
// exits with 126.
// The answer ("yes" or "no") is read from "pkexec-answer" beside itself.
#include <fstream>
#include <grp.h>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 127;
    std::string dir(self, static_cast<std::size_t>(n));
    dir = dir.substr(0, dir.rfind('/'));

    nlohmann::json call = nlohmann::json::array();
    for (int i = 1; i < argc; ++i) call.push_back(argv[i]);
    std::ofstream(dir + "/pkexec-calls.jsonl", std::ios::app) << call.dump() << "\n";

    std::ifstream answer_file(dir + "/pkexec-answer");
    std::string answer((std::istreambuf_iterator<char>(answer_file)), std::istreambuf_iterator<char>());
    if (answer.rfind("yes", 0) != 0 || argc < 2) return 126;

    // As pkexec does, the program learns which account asked for it.
    const std::string asked_by = std::to_string(::getuid());
    if (::setgroups(0, nullptr) != 0 || ::setgid(0) != 0 || ::setuid(0) != 0) return 127;
    ::clearenv();
    ::setenv("PKEXEC_UID", asked_by.c_str(), 1);
    ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    ::setenv("HOME", "/root", 1);
    ::setenv("USER", "root", 1);
    ::execv(argv[1], argv + 1);
    return 127;
}
