#include "commands/command_table.hpp"

#include <vector>

namespace krl::commands {

std::string unknown_command_text(std::string_view name) {
    return "unknown command \"" + std::string(name) + "\"";
}

std::string bad_arguments_text(std::string_view name, std::string_view why) {
    return "invalid arguments for command " + std::string(name) + ": " + std::string(why);
}

const nlohmann::json& Args::value(const char* name) const {
    auto it = object_.find(name);
    if (it == object_.end()) throw ArgumentError(bad_arguments_text(command_, std::string("missing ") + name));
    return *it;
}

std::optional<bool> Args::flag(const char* name) const {
    auto it = object_.find(name);
    if (it == object_.end() || it->is_null()) return std::nullopt;
    if (!it->is_boolean()) throw ArgumentError(bad_arguments_text(command_, std::string(name) + " must be true or false"));
    return it->get<bool>();
}

std::string Args::text(const char* name) const {
    const auto& v = value(name);
    if (!v.is_string()) throw ArgumentError(bad_arguments_text(command_, std::string(name) + " must be a text"));
    return v.get<std::string>();
}

std::span<const Command> table() {
    // One fixed table, gathered from the groups of commands; each group lives beside the
    // core module it wraps.
    static const std::vector<Command> all = [] {
        std::vector<Command> commands;
        for (auto group : {account_commands(), catalogue_commands(), install_commands(), presets_commands(),
                           network_commands(), update_commands()})
            commands.insert(commands.end(), group.begin(), group.end());
        return commands;
    }();
    return all;
}

const Command* find(std::string_view name) {
    for (const auto& command : table())
        if (command.name == name) return &command;
    return nullptr;
}

}  // namespace krl::commands
