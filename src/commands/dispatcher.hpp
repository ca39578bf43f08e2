// Runs calls of the command table off the caller's thread: the caller (the window's main
// thread, or krl) hands over a name and its JSON arguments and gets the answer later.
#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <span>

#include "commands/command_table.hpp"
#include "commands/worker_pool.hpp"

namespace krl::commands {

// The arguments of one call decoded from their JSON text ("" stands for "{}"): a JSON
// object whose objects that held a repeated member are marked, so that records which must
// refuse repeats (a release) can. Throws ArgumentError with the text the caller receives.
nlohmann::json decode_arguments(std::string_view command, std::string_view args_json);

class Dispatcher {
public:
    // ok with the compact JSON result, or !ok with the command error text. Called on a
    // worker thread.
    using Responder = std::function<void(bool ok, const std::string& text)>;

    // `events` receives every event of every call; `end_program` is called (on a worker
    // thread) after a command that ends the program has answered with success.
    // `own` are commands that only this caller offers beside the table (krl's own, which
    // the window never has); the table's names come first.
    Dispatcher(EventSink events, std::function<void()> end_program, std::span<const Command> own = {});

    // Returns false, doing nothing, when the name is not in the table. Otherwise starts
    // the call and returns at once; once the dispatcher is closed, the call is answered
    // at once with kClosingText instead.
    bool invoke(std::string_view name, std::string args_json, Responder respond);

    // For the program's exit: no call starts any more, running ones are asked to stop
    // (begin_closing, which also stops their network transfers), and they are waited for
    // until the deadline, or longer while one is changing a plug-in's files (that never
    // stops half-way). True when no call runs any more. When false, calls still run and
    // use the dispatcher: the caller must end the process at once without destroying it.
    // Any thread but a worker's.
    bool close(std::chrono::steady_clock::time_point deadline);

private:
    EventSink events_;
    std::function<void()> end_program_;
    std::span<const Command> own_;
    WorkerPool pool_;  // last: joined first, while the members above still live
};

}  // namespace krl::commands
