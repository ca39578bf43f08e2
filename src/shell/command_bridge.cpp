#include "shell/command_bridge.hpp"

#include <memory>

#include "commands/dispatcher.hpp"

namespace krl::shell {

CommandHandlers command_table_handler(PageChannel& channel) {
    auto dispatcher = std::make_shared<commands::Dispatcher>(
        [&channel](const std::string& event, const std::string& payload) { channel.send_event(event, payload); },
        [&channel] { channel.request_exit(); });
    return {[dispatcher](std::string_view name, std::string args_json, Responder respond) {
                return dispatcher->invoke(name, std::move(args_json), std::move(respond));
            },
            [dispatcher](std::chrono::steady_clock::time_point deadline) { return dispatcher->close(deadline); }};
}

std::string declined_call_text(std::string_view name) { return commands::unknown_command_text(name); }

}  // namespace krl::shell
