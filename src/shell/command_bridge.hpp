// Connects the window's invoke handler to the program's command table.
#pragma once
#include "shell/shell.hpp"

namespace krl::shell {

// An invoke handler that runs the page's calls through the command table on worker
// threads, sends the commands' events to the page and ends the program after a command
// that asks for it (the manager's own update), with the close handler that ends those
// calls at the exit. Its workers are joined when the last copy of both is released.
CommandHandlers command_table_handler(PageChannel& channel);

}  // namespace krl::shell
