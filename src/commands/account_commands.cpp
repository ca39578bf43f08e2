// The commands of the account and of the manager's state: state, send_code, sign_in, sign_out.
#include <array>

#include "commands/command_table.hpp"
#include "manager/account/session.hpp"
#include "manager/account/sign_in.hpp"
#include "manager/base/app_info.hpp"
#include "manager/system/machine_policy.hpp"
#include "manager/base/settings.hpp"
#include "manager/update/app_release.hpp"
#include "manager/system/system_settings.hpp"
#include "platform/platform.hpp"

namespace krl::commands {

namespace {

nlohmann::json state() {
    auto session = load_session();
    nlohmann::json result;  // members come out in ascending byte order
    result["app_install"] = app_install_name(app_install());
    result["computer"] = computer_name();
    result["email"] = session ? nlohmann::json(session->email) : nlohmann::json(nullptr);
    result["platform"] = platform::platform_name();
    // Only when an administrator set a policy, so that the object stays as it was elsewhere.
    if (auto policy = machine_policy_to_json(read_machine_policy()); !policy.is_null()) result["policy"] = policy;
    result["server"] = server_url();
    result["signed_in"] = session.has_value();
    result["version"] = kAppVersion;
    return result;
}

const std::array kCommands = {
    Command{"state", [](const Args&, const EventSink&) { return json_text(state()); }},
    Command{"send_code",
            [](const Args& a, const EventSink&) {
                auto email = a.text("email");
                send_code(email);
                return json_text(nullptr);
            }},
    Command{"sign_in",
            [](const Args& a, const EventSink&) {
                auto email = a.text("email");
                auto code = a.text("code");
                return json_text(sign_in(email, code));
            }},
    Command{"sign_out",
            [](const Args&, const EventSink&) {
                sign_out();
                return json_text(nullptr);
            }},
};

}  // namespace

std::span<const Command> account_commands() { return kCommands; }

}  // namespace krl::commands
