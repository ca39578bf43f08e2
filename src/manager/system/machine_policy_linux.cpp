// The policy on Linux: a JSON file under /etc that only root can change.
#include "manager/system/machine_policy.hpp"
#include "platform/platform.hpp"

namespace krl {

std::string_view machine_policy_place() { return "/etc/kavrel/plugins-manager.json"; }

MachinePolicy read_machine_policy() {
    const std::filesystem::path file{std::string(machine_policy_place())};
    // The empty source of this result tells an absent file from a refused one.
    if (!platform::entry_exists(file)) return {};
    std::string text;
    // On a read error nothing is parsed. The source is still filled in, since
    // machine_policy_to_json gives null without it and the problem would be lost. One error code
    // gets its own wording because the system's text would not say what is wrong with the file.
    if (auto error = platform::read_administrator_file(file, 64 * 1024, text)) {
        MachinePolicy refused;
        refused.source = std::string(machine_policy_place());
        refused.problem = "the policy " + refused.source + " is not used: " +
                          (error == std::errc::operation_not_permitted
                               ? std::string("accounts other than root can change it")
                               : platform::os_error_text(error));
        return refused;
    }
    return parse_machine_policy(text, std::string(machine_policy_place()));
}

}  // namespace krl
