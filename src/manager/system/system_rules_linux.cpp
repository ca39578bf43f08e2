// The core's system rules on Linux (and other systems with pkexec and POSIX names).
#include "manager/system/system_rules.hpp"

#include "manager/base/settings.hpp"
#include "manager/system/elevated_scripts.hpp"
#include "platform/platform.hpp"

namespace krl::system_rules {

std::vector<std::string> grant_command_line(const std::filesystem::path& folder, std::string_view account) {
    return pkexec_command_line(sh_grant_script(folder, account));
}

std::vector<std::string> place_command_line(const std::filesystem::path& bundle, const std::filesystem::path& source,
                                            const std::filesystem::path& aside) {
    return pkexec_command_line(sh_place_script(bundle, bundle.parent_path(), source, aside));
}

std::vector<std::string> remove_command_line(const std::filesystem::path& bundle) {
    return pkexec_command_line(sh_remove_script(bundle));
}

bool tells_a_missing_way_to_ask() { return true; }

std::string account_id() { return platform::user_id(); }

std::filesystem::path vst3_presets_root(const std::filesystem::path& home) { return home / ".vst3" / "presets"; }

std::optional<std::filesystem::path> roaming_data_fallback() {
    // The XDG configuration folder stands in for the roaming folder.
    if (auto xdg = env_path("XDG_CONFIG_HOME")) return *xdg;
    if (auto home = env_path("HOME")) return *home / ".config";
    return std::nullopt;
}

std::string name_order_bytes(const std::filesystem::path& name) { return name.native(); }

bool file_names_ignore_case() { return false; }

std::error_code start_installer(const std::filesystem::path& installer, const std::filesystem::path&) {
    // The installer writes its failure note beside itself (the same file), so the path is
    // not passed on.
    if (auto error = platform::make_owner_executable(installer)) return error;
    return platform::start_detached(installer, {"--update", "--restart"});
}


std::optional<std::filesystem::path> account_vst3_root() { return home_dir() / ".vst3"; }


std::optional<std::filesystem::path> account_cache_root() {
    if (auto xdg = env_path("XDG_CACHE_HOME")) return *xdg;
    return home_dir() / ".cache";
}

}  // namespace krl::system_rules
