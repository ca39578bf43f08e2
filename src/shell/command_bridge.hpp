// Connects the window's invoke handler to the program's command table.
#pragma once
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace krl::shell {

// An invoke handler that runs the page's calls through the command table on worker
// threads, sends the commands' events to the page and ends the program after a command
// that asks for it (the manager's own update), with the close handler that ends those
// calls at the exit. Its workers are joined when the last copy of both is released.
CommandHandlers command_table_handler(PageChannel& channel);

// The answer to a call from any page but the program's own.
inline constexpr std::string_view kForeignPageText = "the command bridge serves only the program's own page";
// The answer to a message that is not a call.
inline constexpr std::string_view kMalformedCallText = "a call needs a command name and its arguments";

// The answer to a call that no handler took (a name outside the command table): the
// command layer's own refusal text.
std::string declined_call_text(std::string_view name);

}  // namespace krl::shell
