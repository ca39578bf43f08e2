// The window shell: one window with a web view showing the page stored inside the
// program, a command bridge into the page, and events from native code to the page.
#pragma once
#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "embed/embedded.hpp"

namespace krl::shell {

// What the command side may ask of the window. Both calls are safe from any thread and
// never wait for the window.
class PageChannel {
public:
    virtual ~PageChannel() = default;
    // Hands one event (name, compact JSON payload) to the page's listeners.
    virtual void send_event(const std::string& event, const std::string& payload_json) = 0;
    // Closes the window and ends the program in order, with exit status 0.
    virtual void request_exit() = 0;
};

// ok with the compact JSON result, or !ok with the error text: the command layer's answer,
// which may come on any thread.
using Responder = commands::Dispatcher::Responder;

// Starts one call of the page and returns at once; false (doing nothing) when the name
// is not a command.
using InvokeHandler = std::function<bool(std::string_view name, std::string args_json, Responder respond)>;

// Called once the window has gone, for the program's exit: no call starts any more and
// running ones are asked to stop. True when none runs any more by the deadline; when
// false, some still run and the program ends at once, without waiting for them.
using CloseHandler = std::function<bool(std::chrono::steady_clock::time_point deadline)>;

struct CommandHandlers {
    InvokeHandler invoke;
    CloseHandler close;  // empty when there is nothing to end
};

// Builds the handlers once the window's channel exists. Whatever they hold (worker
// threads) is released after the window has gone and before run() returns.
using HandlerFactory = std::function<CommandHandlers(PageChannel& channel)>;

struct ShellContent {
    std::span<const embed::File> page;   // the page's files, "index.html" among them
    std::span<const embed::File> icons;  // PNG images of the program's icon, any sizes
};

// Parses the command line (the toolkit's own options, --automation, --data-dir DIR),
// opens the window and runs until it closes. Returns the exit status; a failure to start
// has been reported on standard error.
int run(int argc, char** argv, const ShellContent& content, const HandlerFactory& make_handler);

}  // namespace krl::shell
