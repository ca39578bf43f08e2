/*
 * Reads a policy's JSON text into a MachinePolicy and writes one back as JSON for display. Parsing
 * is all or nothing: the first member with a wrong type or value drops those already accepted,
 * leaving just the source and the problem. Unknown members are passed over.
 */
#include "manager/system/machine_policy.hpp"

namespace krl {

MachinePolicy parse_machine_policy(std::string_view text, std::string source) {
    MachinePolicy policy;
    policy.source = std::move(source);
    // Builds a fresh policy instead of clearing the current one, so a "server" accepted before a
    // bad "plugin_place" does not survive.
    const auto refuse = [&policy](std::string why) {
        MachinePolicy refused;
        refused.source = policy.source;
        refused.problem = "the policy " + policy.source + " is not used: " + why;
        return refused;
    };
    // With exceptions off, malformed text comes back as a discarded value.
    const auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return refuse("it is not a JSON object");
    if (auto it = value.find("self_update"); it != value.end()) {
        if (!it->is_boolean()) return refuse("\"self_update\" must be true or false");
        policy.self_update = it->get<bool>();
    }
    if (auto it = value.find("server"); it != value.end()) {
        if (!it->is_string() || it->get<std::string>().empty()) return refuse("\"server\" must be an address");
        policy.server = it->get<std::string>();
    }
    if (auto it = value.find("plugin_place"); it != value.end()) {
        if (!it->is_string() || (*it != "all" && *it != "account"))
            return refuse("\"plugin_place\" must be \"all\" or \"account\"");
        policy.plugin_place = it->get<std::string>();
    }
    return policy;
}

nlohmann::json machine_policy_to_json(const MachinePolicy& policy) {
    // An empty source means no policy at all, so a refused policy must keep its source or its
    // problem would not show.
    if (policy.source.empty()) return nullptr;
    nlohmann::json result;  // members in ascending byte order, like every object the program assembles
    if (policy.plugin_place) result["plugin_place"] = *policy.plugin_place;
    if (policy.problem) result["problem"] = *policy.problem;
    if (policy.self_update) result["self_update"] = *policy.self_update;
    if (policy.server) result["server"] = *policy.server;
    result["source"] = policy.source;
    return result;
}

// A refused policy has no self_update either, so updates stay allowed unless a valid policy says
// false.
bool policy_allows_self_update() { return read_machine_policy().self_update.value_or(true); }

}  // namespace krl
