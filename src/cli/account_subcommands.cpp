// Friendly sub-commands for the account: sign-in, sign-out, status.
#include <iostream>

#include "cli/cli_support.hpp"

namespace krl::cli {
namespace {

std::string ask(const std::string& prompt) {
    std::cerr << prompt;
    std::cerr.flush();
    std::string line;
    std::getline(std::cin, line);
    auto start = line.find_first_not_of(" \t\r");
    auto end = line.find_last_not_of(" \t\r");
    return start == std::string::npos ? std::string() : line.substr(start, end - start + 1);
}

int sign_in(const std::string& email) {
    auto sent = call_command("send_code", nlohmann::json{{"email", email}}.dump());
    if (!sent.ok) return fail(sent.text);
    std::cerr << "A six-digit code was sent to " << email << ".\n";
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::string code = ask("Code: ");
        if (code.empty()) return fail("no code given");
        auto result = call_command("sign_in", nlohmann::json{{"code", code}, {"email", email}}.dump());
        if (result.ok) {
            std::cout << "Signed in as " << for_terminal(nlohmann::json::parse(result.text).get<std::string>())
                      << "\n";
            return 0;
        }
        std::cerr << "krl: " << for_terminal(result.text) << "\n";
        if (result.text != "wrong code") return 1;
    }
    return 1;
}

int status() {
    auto result = call_command("state", "{}");
    if (!result.ok) return fail(result.text);
    auto state = nlohmann::json::parse(result.text);
    // The address and the computer's name come from the environment, the e-mail address
    // from the server at sign-in.
    std::cout << "Kavrel Plugins Manager " << state["version"].get<std::string>() << " ("
              << state["platform"].get<std::string>() << ") on " << for_terminal(state["computer"].get<std::string>())
              << "\n"
              << "Server:  " << for_terminal(state["server"].get<std::string>()) << "\n"
              << "Account: "
              << (state["signed_in"].get<bool>() ? for_terminal(state["email"].get<std::string>())
                                                 : std::string("not signed in"))
              << "\n";
    return 0;
}

}  // namespace

void add_account_commands(CLI::App& app, int& exit_status) {
    auto email = std::make_shared<std::string>();
    auto* in = app.add_subcommand("sign-in", "Sign in with a code sent to EMAIL");
    in->add_option("email", *email, "Your account's e-mail address")->required();
    in->callback([email, &exit_status] { exit_status = sign_in(*email); });

    auto* out = app.add_subcommand("sign-out", "Sign out on this computer and on the server");
    out->callback([&exit_status] {
        auto result = call_command("sign_out", "{}");
        exit_status = result.ok ? 0 : fail(result.text);
        if (result.ok) std::cout << "Signed out\n";
    });

    auto* st = app.add_subcommand("status", "Show the account, the server and this program's version");
    st->callback([&exit_status] { exit_status = status(); });
}

}  // namespace krl::cli
