// kavrel-plugins-manager: the program's window over the command table.
#include "embed/embedded.hpp"
#include "shell/command_bridge.hpp"
#include "shell/shell.hpp"

KRL_DECLARE_EMBEDDED(krl_page)
KRL_DECLARE_EMBEDDED(krl_icons)

int main(int argc, char** argv) {
    return krl::shell::run(argc, argv, {krl_page::files(), krl_icons::files()}, krl::shell::command_table_handler);
}
