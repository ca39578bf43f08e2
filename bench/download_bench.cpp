// Times download_release of one release and reports the growth of the process's peak
// resident memory over its size just before the download.
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>

#include "manager/base/command_error.hpp"
#include "manager/network/download.hpp"

namespace {

long status_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: krl-bench-download URL SHA256 SIZE DESTINATION\n";
        return 2;
    }
    krl::Release release;
    release.version = "1.0.0";
    release.platform = "linux";
    release.url = argv[1];
    release.sha256 = argv[2];
    release.size = std::stoull(argv[3]);
    std::uint64_t reports = 0;
    // The peak so far is reset, so that what is measured is the download alone.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long idle = status_kib("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    try {
        krl::download_release(release, argv[4], [&reports](std::uint64_t, std::uint64_t) { ++reports; });
    } catch (const krl::CommandError& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long peak = status_kib("VmHWM");
    std::cout << "seconds " << seconds << "\nidle_kib " << idle << "\npeak_kib " << peak << "\ngrowth_kib "
              << (peak - idle) << "\nprogress_reports " << reports << "\n";
    return 0;
}
