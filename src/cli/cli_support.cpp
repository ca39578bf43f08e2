#include "cli/cli_support.hpp"

#include <future>
#include <iostream>

#include "commands/dispatcher.hpp"

namespace krl::cli {

CallResult call_command(const std::string& name, const std::string& args_json, const EventHandler& on_event) {
    std::promise<CallResult> answer;
    auto done = answer.get_future();
    commands::Dispatcher dispatcher(
        [&on_event](const std::string& event, const std::string& payload) {
            if (on_event) on_event(event, payload);
        },
        {});
    bool known = dispatcher.invoke(name, args_json, [&answer](bool ok, const std::string& text) {
        answer.set_value(CallResult{ok, text, true});
    });
    if (!known) return CallResult{false, commands::unknown_command_text(name), false};
    return done.get();
}

int fail(const std::string& text) {
    std::cerr << "krl: " << text << "\n";
    return 1;
}

}  // namespace krl::cli
