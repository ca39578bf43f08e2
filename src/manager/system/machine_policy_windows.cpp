// The policy on Windows: values under HKLM\SOFTWARE\Policies, where Group Policy and
// device management write them and only administrators can.
#include "manager/system/machine_policy.hpp"
#include "platform/platform.hpp"

namespace krl {

namespace {
constexpr std::string_view kKey = "SOFTWARE\\Policies\\Kavrel\\Plugins Manager";
}

std::string_view machine_policy_place() { return "HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Kavrel\\Plugins Manager"; }

// SelfUpdate (REG_DWORD, 0 turns the manager's own updates off), Server (REG_SZ) and
// PluginPlace (REG_SZ, "all" or "account").
MachinePolicy read_machine_policy() {
    const auto values = platform::machine_registry_values(kKey);
    if (!values) return {};
    MachinePolicy policy;
    policy.source = std::string(machine_policy_place());
    if (auto it = values->find("SelfUpdate"); it != values->end()) {
        if (const auto* number = std::get_if<std::uint32_t>(&it->second)) policy.self_update = *number != 0;
        else policy.problem = "the policy " + policy.source + " is not used: SelfUpdate must be a REG_DWORD";
    }
    if (auto it = values->find("Server"); it != values->end()) {
        const auto* text = std::get_if<std::string>(&it->second);
        if (text && !text->empty()) policy.server = *text;
        else policy.problem = "the policy " + policy.source + " is not used: Server must be a REG_SZ address";
    }
    if (auto it = values->find("PluginPlace"); it != values->end()) {
        const auto* text = std::get_if<std::string>(&it->second);
        if (text && (*text == "all" || *text == "account")) policy.plugin_place = *text;
        else policy.problem = "the policy " + policy.source + " is not used: PluginPlace must be \"all\" or \"account\"";
    }
    if (policy.problem) {
        MachinePolicy refused;
        refused.source = policy.source;
        refused.problem = policy.problem;
        return refused;
    }
    return policy;
}

}  // namespace krl
