/*
 * Picks the server address and the session file's path by trying sources in order; the first one
 * found wins.
 */
#include "manager/system/system_settings.hpp"

#include "manager/base/settings.hpp"
#include "manager/system/machine_policy.hpp"
#include "manager/system/system_rules.hpp"

namespace krl {

std::string server_url() {
    // The administrator's policy is above the account's own environment.
    if (auto policy = read_machine_policy(); policy.server) return *policy.server;
    // Reached also when the policy was refused, as it then names no server. An empty variable
    // counts as unset.
    auto value = env_text("KRL_SERVER");
    if (value && !value->empty()) return *value;
    return std::string(default_server_url());
}

std::filesystem::path roaming_data_dir() {
    if (auto appdata = env_path("APPDATA")) return *appdata;
    if (auto fallback = system_rules::roaming_data_fallback()) return *fallback;
    return home_dir();
}

std::filesystem::path session_file() {
    if (auto file = env_path("KRL_SESSION_FILE")) return *file;
    // On Linux with just HOME=/home/a set, this gives /home/a/.config/Kavrel/Plugins
    // Manager/session.json.
    return roaming_data_dir() / "Kavrel/Plugins Manager/session.json";
}

}  // namespace krl
