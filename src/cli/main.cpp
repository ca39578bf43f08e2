// krl: the command-line front end over the same command table as the window.
#include "cli_support.hpp"

int main(int argc, char** argv) {
    CLI::App app("Kavrel Plugins Manager on the command line", "krl");
    app.require_subcommand(1);
    int exit_status = 0;
    krl::cli::add_invoke_command(app, exit_status);
    krl::cli::add_account_commands(app, exit_status);
    krl::cli::add_maintenance_commands(app, exit_status);
    krl::cli::add_signing_commands(app, exit_status);
    krl::cli::add_plugin_commands(app, exit_status);
    CLI11_PARSE(app, argc, argv);
    return exit_status;
}
