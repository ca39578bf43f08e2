// The commands of the catalogue: products.
#include <array>

#include "commands/command_table.hpp"
#include "manager/catalogue/catalogue.hpp"

namespace krl::commands {

namespace {

const std::array kCommands = {
    // The result is written as text directly: a large catalogue costs less that way.
    Command{"products", [](const Args&, const EventSink&) { return products(); }},
};

}  // namespace

std::span<const Command> catalogue_commands() { return kCommands; }

}  // namespace krl::commands
