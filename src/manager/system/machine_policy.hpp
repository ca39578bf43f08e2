// The computer's policy: what its administrator fixes once for every account — the vendor's
// server, and whether the manager may replace itself (on managed computers its updates come
// through the organisation's own tools). It is no user setting: the program never writes it,
// and an account cannot change it. Read at the moment of use, like the environment.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace krl {

struct MachinePolicy {
    std::string source;                  // where it was read; empty when the computer has none
    std::optional<bool> self_update;     // false: the manager must not replace itself
    std::optional<std::string> server;   // the server every account uses, over KRL_SERVER
    std::optional<std::string> plugin_place;  // "all" or "account": where every install goes
    std::optional<std::string> problem;  // a policy that exists but is not used, and why
};

// Where the policy lives on this system: "/etc/kavrel/plugins-manager.json" on Linux,
// "HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Kavrel\Plugins Manager" on Windows.
std::string_view machine_policy_place();

// Reads the policy now (system/machine_policy_<system>.cpp). Never throws: a policy that
// cannot be read or trusted comes back with `problem` set and nothing fixed, so that a damaged
// file cannot lock the program up; an absent one comes back empty. Any thread.
MachinePolicy read_machine_policy();

// The Linux file's reading: a JSON object with the optional members "self_update" (true or
// false), "server" (an address) and "plugin_place" ("all": the shared folder for every
// account; "account": each account's own folder); members it does not know are left for
// later versions.
// A text that is not such an object gives `problem` and nothing fixed.
MachinePolicy parse_machine_policy(std::string_view text, std::string source);

// The `policy` member of `state`: {"plugin_place", "self_update", "server", "source"} for what is fixed,
// "problem" for a policy that is not used; null when the computer has none.
nlohmann::json machine_policy_to_json(const MachinePolicy& policy);

// "updates of this app are managed by your organisation": why `self_update` refuses and
// `can_self_update` is false under a policy that turns them off.
inline constexpr std::string_view kSelfUpdateManagedText = "updates of this app are managed by your organisation";

// False when the policy turns the manager's own updates off.
bool policy_allows_self_update();

}  // namespace krl
