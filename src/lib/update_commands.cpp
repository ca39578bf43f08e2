// The commands of presets, the manager's own updates and the browser: prefs_files,
// delete_prefs, open_site.
#include <array>

#include "browser.hpp"
#include "command_table.hpp"
#include "presets.hpp"

namespace krl::commands {

namespace {

const std::array kCommands = {
    Command{"prefs_files",
            [](const Args& a, const EventSink&) {
                auto product = a.text("product");
                auto name = a.text("name");
                return json_text(prefs_files(product, name));
            }},
    Command{"delete_prefs",
            [](const Args& a, const EventSink&) {
                auto product = a.text("product");
                auto name = a.text("name");
                return json_text(delete_prefs(product, name));
            }},
    Command{"open_site",
            [](const Args& a, const EventSink&) {
                auto page = a.text("page");
                auto lang = a.text("lang");
                open_site(page, lang);
                return json_text(nullptr);
            }},
};

}  // namespace

std::span<const Command> update_commands() { return kCommands; }

}  // namespace krl::commands
