// Times the install's steps after the download: unpacking the archive and placing the
// bundle into the VST3 folder (KRL_VST3_DIR), as `install` does them.
#include <chrono>
#include <iostream>

#include "manager/base/command_error.hpp"
#include "manager/install/install.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: KRL_VST3_DIR=… krl-bench-install PRODUCT ARCHIVE STAGE\n";
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    try {
        for (const auto& note : krl::install_from_archive(argv[1], "1.0.0", argv[2], argv[3])) std::cerr << note << "\n";
    } catch (const krl::CommandError& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    std::cout << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() << "\n";
    return 0;
}
