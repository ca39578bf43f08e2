#include "cli/cli_support.hpp"

#include <future>
#include <iostream>

#include "commands/dispatcher.hpp"
#include "manager/text/unicode_text.hpp"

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
