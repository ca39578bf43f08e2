// Runs calls of the command table off the caller's thread: the caller (the window's main
// thread, or krl) hands over a name and its JSON arguments and gets the answer later.
#pragma once
#include <functional>
#include <string>
#include <string_view>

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
    Dispatcher(EventSink events, std::function<void()> end_program);

    // Returns false, doing nothing, when the name is not in the table. Otherwise starts
    // the call and returns at once.
    bool invoke(std::string_view name, std::string args_json, Responder respond);

private:
    EventSink events_;
    std::function<void()> end_program_;
    WorkerPool pool_;  // last: joined first, while the members above still live
};

}  // namespace krl::commands
