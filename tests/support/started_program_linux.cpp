#include "support/started_program.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace krl::test {

int StartedProgram::wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

StartedProgram start_program(const std::vector<std::string>& argv, const std::filesystem::path& output_base) {
    StartedProgram started;
    started.out = output_base.string() + ".out";
    started.err = output_base.string() + ".err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, started.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, started.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&started.pid, args[0], &actions, nullptr, args.data(), environ) != 0) started.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return started;
}

}  // namespace krl::test
