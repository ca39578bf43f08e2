#include "cli/cli_support.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>

#include "commands/dispatcher.hpp"
#include "manager/base/closing.hpp"
#include "manager/text/unicode_text.hpp"
#include "platform/platform.hpp"

namespace krl::cli {

namespace {

// The call under way, which an interrupt closes. A call that meets an interrupt never
// returns to its caller: the interrupt ends krl, whatever the call's outcome.
struct Running {
    std::mutex mutex;
    commands::Dispatcher* dispatcher = nullptr;
    bool interrupted = false;
};

Running& running() {
    static auto* shared = new Running;  // never destroyed: the interrupt's thread may outlive main
    return *shared;
}

[[noreturn]] void wait_for_the_end() {
    std::mutex mutex;
    std::unique_lock lock(mutex);
    std::condition_variable never;
    for (;;) never.wait(lock);
}

void end_after_interrupt() {
    commands::Dispatcher* dispatcher = nullptr;
    {
        std::lock_guard lock(running().mutex);
        running().interrupted = true;
        dispatcher = running().dispatcher;
    }
    // The call stops: its downloads are cancelled, a plug-in being placed is finished or
    // put back, its work folder goes. krl waits for that, within the grace time.
    if (dispatcher) dispatcher->close(std::chrono::steady_clock::now() + kClosingGrace);
    std::cout.flush();
    if (platform::interrupt_leaves_line_open()) std::cerr << "\n";  // after the ^C the terminal echoed, or a progress bar
    std::cerr << "krl: interrupted" << std::endl;
    std::_Exit(kInterruptedStatus);
}

}  // namespace

void end_on_interrupt() { platform::on_interrupt(end_after_interrupt); }

CallResult call_command(const std::string& name, const std::string& args_json, const EventHandler& on_event,
                        std::span<const commands::Command> own) {
    std::promise<CallResult> answer;
    auto done = answer.get_future();
    commands::Dispatcher dispatcher(
        [&on_event](const std::string& event, const std::string& payload) {
            if (on_event) on_event(event, payload);
        },
        {}, own);
    {
        std::lock_guard lock(running().mutex);
        if (running().interrupted) wait_for_the_end();
        running().dispatcher = &dispatcher;
    }
    bool known = dispatcher.invoke(name, args_json, [&answer](bool ok, const std::string& text) {
        answer.set_value(CallResult{ok, text, true});
    });
    CallResult result = known ? done.get() : CallResult{false, commands::unknown_command_text(name), false};
    {
        std::lock_guard lock(running().mutex);
        // The interrupt is closing this dispatcher and will end krl.
        if (running().interrupted) wait_for_the_end();
        running().dispatcher = nullptr;
    }
    return result;
}

std::string for_terminal(std::string_view text) {
    const auto shown = [](char32_t c) {
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;           // C0, DEL, C1
        if (c == 0x2028 || c == 0x2029) return false;                      // line and paragraph separators
        if (c == 0x061C || c == 0x200E || c == 0x200F) return false;       // direction marks
        if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) return false;  // embeddings, isolates
        return true;
    };
    std::string safe;
    safe.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const char32_t c = next_code_point(text, i);
        // An ill-formed sequence reads as U+FFFD: it is written as one.
        if (c != 0xFFFD && shown(c)) safe.append(text.substr(start, i - start));
        else append_utf8(safe, 0xFFFD);
    }
    return safe;
}

int fail(const std::string& text) {
    std::cerr << "krl: " << for_terminal(text) << "\n";
    return 1;
}

}  // namespace krl::cli
