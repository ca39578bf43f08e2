// krl: the command-line front end over the same command table as the window.
#include "cli/cli_support.hpp"
#include "manager/base/app_info.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) {
    krl::platform::prepare_standard_streams();
    krl::cli::end_on_interrupt();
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
    krl::cli::add_studio_commands(app, exit_status);
    krl::cli::add_tuf_client_command(app, exit_status);
    try {
        app.parse(static_cast<int>(arguments.size()), utf8_argv.data());
    } catch (const CLI::ParseError& e) {
        // CLI11 prints the help or the usage error; a usage error ends with status 1, as
        // every other failure of krl does (CLI11's own codes are not part of krl's contract).
        const int status = app.exit(e);
        return status == 0 ? 0 : 1;
    }
    return exit_status;
}
