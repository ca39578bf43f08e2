// The commands of the presets folders: prefs_files, delete_prefs.
#include <array>

#include "commands/command_table.hpp"
#include "manager/presets/presets.hpp"

namespace krl::commands {

namespace {

const std::array kCommands = {
    Command{"prefs_files",
            [](const Args& a, const EventSink&) {
                auto product = a.text("product");
                auto name = a.text("name");
                if (a.flag("details").value_or(false)) return json_text(to_json(prefs_details(product, name)));
                return json_text(prefs_files(product, name));
            }},
    Command{"delete_prefs",
            [](const Args& a, const EventSink&) {
                auto product = a.text("product");
                auto name = a.text("name");
                if (a.flag("details").value_or(false)) return json_text(to_json(remove_prefs(product, name)));
                return json_text(delete_prefs(product, name));
            }},
};

}  // namespace

std::span<const Command> presets_commands() { return kCommands; }

}  // namespace krl::commands
