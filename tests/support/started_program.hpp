// A program started without waiting for it, its two output streams going to files, for the
// tests that kill or interrupt a run midway or start two at once.
#pragma once
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace krl::test {

// A started program. Copying it copies the process id only: whoever calls wait() reaps it,
// and a program never waited for is left to the end of the test run.
struct StartedProgram {
    pid_t pid = -1;  // -1 when it could not be started
    std::filesystem::path out, err;

    // Waits for the program to end and gives its exit status, -1 when a signal ended it.
    // Call from the thread that started it, once.
    int wait();
};

// Starts argv[0] (a path, not looked up on PATH) with the arguments and the test's
// environment; its standard output goes to `output_base`.out and its errors to
// `output_base`.err. The pid is -1 when it could not be started.
StartedProgram start_program(const std::vector<std::string>& argv, const std::filesystem::path& output_base);

}  // namespace krl::test
