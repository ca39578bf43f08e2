// `krl invoke [--events] NAME [ARGS]`: one command, run exactly as the page runs it.
#include <cstdio>
#include <iostream>
#include <mutex>

#include "cli/cli_support.hpp"
#include "commands/command_table.hpp"

namespace krl::cli {

void add_invoke_command(CLI::App& app, int& exit_status) {
    struct Options {
        bool events = false;
        std::string name;
        std::string args = "{}";
    };
    // CLI11 writes into these fields during parsing, after this function has returned; the
    // callback's copy of the pointer keeps them alive until then.
    auto options = std::make_shared<Options>();
    auto* sub = app.add_subcommand("invoke", "Run one command as the page would; ARGS is a JSON object");
    sub->add_flag("--events", options->events, "Write every event to standard error as it happens");
    sub->add_option("name", options->name, "Command name")->required();
    sub->add_option("args", options->args, "JSON object of named arguments (default {})");
    sub->callback([options, &exit_status] {
        // Events arrive on a worker thread, so each line is written under this lock. It is
        // declared before the handler that refers to it, and both outlive the call.
        std::mutex output;
        EventHandler on_event;
        // Without --events the handler stays empty, and call_command drops the events.
        if (options->events) {
            on_event = [&output](const std::string& event, const std::string& payload) {
                std::lock_guard lock(output);
                // The payload is already compact JSON; the line is {"event":…,"payload":…}.
                std::cerr << "{\"event\":" << nlohmann::json(event).dump() << ",\"payload\":" << payload << "}\n";
                std::cerr.flush();
            };
        }
        CallResult result = call_command(options->name, options->args, on_event);
        // Keeps the result from mixing with an event line still being written.
        std::lock_guard lock(output);
        if (result.ok) {
            std::cout << result.text << "\n";
            // The result must be out before the program may end two steps below.
            std::cout.flush();
            exit_status = 0;
            const auto* command = commands::find(options->name);
            if (command && command->ends_program) std::exit(0);  // as the window would close
        } else {
            std::cerr << result.text << "\n";
            exit_status = 1;
        }
    });
}

}  // namespace krl::cli
