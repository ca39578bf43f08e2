// The program's window, page and command table, with one addition for the start-up
// benchmark: the first answer to `state` is reported on standard output, so that the
// benchmark can time process start to the page's `state` answered.
#include <atomic>
#include <cstdio>
#include <memory>

#include "embed/embedded.hpp"
#include "shell/command_bridge.hpp"
#include "shell/shell.hpp"

KRL_DECLARE_EMBEDDED(krl_page)
KRL_DECLARE_EMBEDDED(krl_icons)

namespace {

krl::shell::CommandHandlers timed_handler(krl::shell::PageChannel& channel) {
    auto handlers = krl::shell::command_table_handler(channel);
    auto program_commands = handlers.invoke;
    auto reported = std::make_shared<std::atomic_flag>();
    handlers.invoke = [program_commands, reported](std::string_view name, std::string args,
                                                   krl::shell::Responder respond) {
        if (name != "state") return program_commands(name, std::move(args), std::move(respond));
        return program_commands(name, std::move(args), [respond, reported](bool ok, const std::string& text) {
            respond(ok, text);
            if (!reported->test_and_set()) {
                std::printf("state answered\n");
                std::fflush(stdout);
            }
        });
    };
    return handlers;
}

}  // namespace

int main(int argc, char** argv) {
    return krl::shell::run(argc, argv, {krl_page::files(), krl_icons::files()}, timed_handler);
}
