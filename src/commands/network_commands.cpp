// The commands that open the vendor's pages in the browser: open_site.
#include <array>

#include "commands/command_table.hpp"
#include "manager/network/browser.hpp"

namespace krl::commands {

namespace {

const std::array kCommands = {
    Command{"open_site",
            [](const Args& a, const EventSink&) {
                auto page = a.text("page");
                auto lang = a.text("lang");
                open_site(page, lang);
                return json_text(nullptr);
            }},
};

}  // namespace

std::span<const Command> network_commands() { return kCommands; }

}  // namespace krl::commands
