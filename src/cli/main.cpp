// krl: the command-line front end over the same command table as the window.
#include "app_info.hpp"
#include "cli_support.hpp"
#include "platform.hpp"

int main(int argc, char** argv) {
    krl::platform::prepare_standard_streams();
    // UTF-8 arguments on every system (JSON arguments may hold any character).
    std::vector<std::string> arguments = krl::platform::command_line_arguments(argc, argv);
    std::vector<char*> utf8_argv;
    for (auto& argument : arguments) utf8_argv.push_back(argument.data());
    utf8_argv.push_back(nullptr);
    CLI::App app("Kavrel Plugins Manager on the command line", "krl");
    app.set_version_flag("--version", std::string(krl::kAppVersion));
    app.require_subcommand(1);
    int exit_status = 0;
    krl::cli::add_invoke_command(app, exit_status);
    krl::cli::add_account_commands(app, exit_status);
    krl::cli::add_maintenance_commands(app, exit_status);
    krl::cli::add_signing_commands(app, exit_status);
    krl::cli::add_plugin_commands(app, exit_status);
    CLI11_PARSE(app, static_cast<int>(arguments.size()), utf8_argv.data());
    return exit_status;
}
