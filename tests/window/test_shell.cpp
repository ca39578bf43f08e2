// The window shell with the tests' own page and, beside the program's command table, the
// commands the window tests need: one that sends events from a worker thread, one that
// ends the program the way the manager's own update does, and a slow one.
#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "commands/worker_pool.hpp"
#include "embed/embedded.hpp"
#include "shell/command_bridge.hpp"
#include "shell/shell.hpp"

KRL_DECLARE_EMBEDDED(krl_test_page)
KRL_DECLARE_EMBEDDED(krl_icons)

namespace {

krl::shell::CommandHandlers test_handler(krl::shell::PageChannel& channel) {
    const auto program = krl::shell::command_table_handler(channel);
    auto program_commands = program.invoke;
    auto workers = std::make_shared<krl::commands::WorkerPool>();
    // The test commands run on workers of their own, which the exit joins (test_slow is
    // waited for); the program's commands are closed as the window closes them.
    auto invoke = [program_commands, workers, &channel](std::string_view name, std::string args,
                                                        krl::shell::Responder respond) {
        if (name == "test_emit") {
            // {"event": NAME, "payloads": [P1, P2, ...]}: each payload is sent as one event.
            workers->submit([&channel, args = std::move(args), respond = std::move(respond)] {
                auto request = nlohmann::json::parse(args, nullptr, false);
                if (!request.is_object() || !request["event"].is_string() || !request["payloads"].is_array()) {
                    respond(false, "test_emit needs event and payloads");
                    return;
                }
                for (const auto& payload : request["payloads"])
                    channel.send_event(request["event"].get<std::string>(), payload.dump());
                respond(true, nlohmann::json(request["payloads"].size()).dump());
            });
            return true;
        }
        if (name == "test_end_program") {
            workers->submit([&channel, respond = std::move(respond)] {
                respond(true, "null");
                channel.request_exit();
            });
            return true;
        }
        if (name == "test_slow") {
            // {"started": FILE, "ms": N, "finished": FILE}: notes its start, works for N ms,
            // sends an event, notes its end and answers.
            workers->submit([&channel, args = std::move(args), respond = std::move(respond)] {
                auto request = nlohmann::json::parse(args, nullptr, false);
                std::ofstream(request.value("started", "")) << "started\n";
                std::this_thread::sleep_for(std::chrono::milliseconds(request.value("ms", 0)));
                channel.send_event("install-progress", R"({"done":1,"product":"slow","total":1})");
                std::ofstream(request.value("finished", "")) << "finished\n";
                respond(true, "null");
            });
            return true;
        }
        return program_commands(name, std::move(args), std::move(respond));
    };
    return {invoke, program.close};
}

}  // namespace

int main(int argc, char** argv) {
    return krl::shell::run(argc, argv, {krl_test_page::files(), krl_icons::files()}, test_handler);
}
