// The commands of the catalogue: products, check_wait.
#include <array>

#include "commands/command_table.hpp"
#include "manager/catalogue/catalogue.hpp"

namespace krl::commands {

namespace {

const std::array kCommands = {
    // The result is written as text directly: a large catalogue costs less that way.
    Command{"products", [](const Args&, const EventSink&) { return products(); }},
    // Beside the written commands: {"seconds": N}, how long the page's background checks wait
    // still, as the server asked with its last 429 or 503 to products in this program (0: none).
    Command{"check_wait", [](const Args&, const EventSink&) { return json_text({{"seconds", catalogue_check_wait()}}); }},
};

}  // namespace

std::span<const Command> catalogue_commands() { return kCommands; }

}  // namespace krl::commands
