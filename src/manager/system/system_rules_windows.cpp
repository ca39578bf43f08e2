// The core's system rules on Windows: PowerShell for administrator rights, whoami for the
// account, UTF-16 names that ignore case.
#include "manager/system/system_rules.hpp"

#include "manager/base/command_error.hpp"
#include "manager/base/settings.hpp"
#include "manager/elevation/elevated_scripts.hpp"
#include "manager/text/unicode_text.hpp"
#include "platform/platform.hpp"

namespace krl::system_rules {

std::vector<std::string> grant_command_line(const std::filesystem::path& folder, std::string_view account) {
    return powershell_command_line(powershell_grant_script(folder, account));
}

std::vector<std::string> place_command_line(const std::filesystem::path& bundle, const std::filesystem::path& source,
                                            const std::filesystem::path&) {
    // Copy-Item replaces the bundle in one step; nothing waits aside.
    return powershell_command_line(powershell_copy_script(bundle, bundle.parent_path(), source));
}

std::vector<std::string> remove_command_line(const std::filesystem::path& bundle) {
    return powershell_command_line(powershell_remove_script(bundle));
}

bool tells_a_missing_way_to_ask() { return false; }

std::string account_id() {
    std::string output;
    const auto result = platform::run_program({"whoami.exe", "/user", "/fo", "csv", "/nh"}, &output);
    if (result.start_error) throw CommandError(platform::os_error_text(result.start_error));
    auto sid = read_whoami_sid(output);
    if (!sid) throw CommandError("cannot tell this Windows account (whoami)");
    return *sid;
}

std::filesystem::path vst3_presets_root(const std::filesystem::path& home) {
    return home / "Documents" / "VST3 Presets";
}

std::optional<std::filesystem::path> roaming_data_fallback() { return std::nullopt; }

std::string name_order_bytes(const std::filesystem::path& name) { return path_text_lossy(name); }

bool file_names_ignore_case() { return true; }

bool start_installer(const std::filesystem::path& installer) {
    const auto run = platform::run_program({"powershell.exe", "-NoProfile", "-NonInteractive", "-EncodedCommand",
                                            encode_command(installer_start_script(installer))});
    return !run.start_error && run.exit_code == 0;
}


std::optional<std::filesystem::path> account_vst3_root() {
    auto local = env_path("LOCALAPPDATA");
    if (!local) return std::nullopt;
    return *local / "Programs" / "Common" / "VST3";
}


std::optional<std::filesystem::path> account_cache_root() { return env_path("LOCALAPPDATA"); }

}  // namespace krl::system_rules
