// The fixed table of commands the page may call, and how one call is decoded and run.
#pragma once
#include <functional>
#include <optional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "manager/text/json_text.hpp"

namespace krl::commands {

// Sends one event (name, compact JSON payload) to whoever made the call. Safe to call
// from any thread.
using EventSink = std::function<void(const std::string& event, const std::string& payload)>;

// Decodes the named arguments of one call. Every getter throws ArgumentError, so a
// missing or mistyped argument fails the call before any work.
class Args {
public:
    Args(std::string_view command, const nlohmann::json& object) : command_(command), object_(object) {}
    std::string text(const char* name) const;
    const nlohmann::json& value(const char* name) const;
    // An optional true/false argument: nothing when it is absent or null.
    std::optional<bool> flag(const char* name) const;
    std::string_view command() const { return command_; }

private:
    std::string_view command_;
    const nlohmann::json& object_;
};

class ArgumentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Command {
    std::string_view name;
    // Decodes the arguments, runs the core function (blocking) and gives the result as
    // compact JSON text. Throws CommandError or ArgumentError.
    std::function<std::string(const Args&, const EventSink&)> run;
    // After a successful answer the program ends (the manager's own update).
    bool ends_program = false;
};

std::span<const Command> table();

// The groups the table is gathered from, in this order: one file each in this folder,
// named after the core folder whose operations it wraps.
std::span<const Command> account_commands();
std::span<const Command> catalogue_commands();
std::span<const Command> install_commands();
std::span<const Command> presets_commands();
std::span<const Command> network_commands();
std::span<const Command> update_commands();
// krl's own group, never part of table(): a studio's export, apply and bundle, and the
// install of an archive already on this computer. krl hands it to its dispatcher as `own`.
std::span<const Command> studio_commands();
const Command* find(std::string_view name);

// A result as the page receives it: compact JSON.
inline std::string json_text(const nlohmann::json& value) { return dump_json(value); }

// The texts with which a call is refused before any work.
std::string unknown_command_text(std::string_view name);
std::string bad_arguments_text(std::string_view name, std::string_view why);

}  // namespace krl::commands
