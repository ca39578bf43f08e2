// The core's system rules on Windows: PowerShell for administrator rights, whoami for the
// account, UTF-16 names that ignore case.
#include "manager/system/system_rules.hpp"

#include "manager/base/command_error.hpp"
#include "manager/base/settings.hpp"
#include "manager/system/elevated_scripts.hpp"
#include "manager/text/unicode_text.hpp"
#include "platform/platform.hpp"

namespace krl::system_rules {

namespace {

// A program of Windows itself, by its full path in the system folder (the folder named by
// SystemRoot, C:\Windows when it is not set or empty, with System32): a bare name would be
// searched for in the current folder before the system folder, where anyone who can write
// that folder could put a program of the same name.
std::filesystem::path system_program(const std::filesystem::path& relative) {
    const std::filesystem::path root = env_path("SystemRoot").value_or(std::filesystem::path(L"C:\\Windows"));
    return root / L"System32" / relative;
}

std::filesystem::path windows_powershell() {
    return system_program(std::filesystem::path(L"WindowsPowerShell") / L"v1.0" / L"powershell.exe");
}

}  // namespace

std::vector<std::string> grant_command_line(const std::filesystem::path& folder, std::string_view account) {
    return powershell_command_line(powershell_grant_script(folder, account), windows_powershell());
}

std::vector<std::string> place_command_line(const std::filesystem::path& bundle, const std::filesystem::path& source,
                                            const std::filesystem::path& aside) {
    // The new copy is made whole beside the bundle, under a hidden name no scan takes for a
    // bundle, before the old one is moved aside.
    const auto incoming = bundle.parent_path() /
                          utf8_path("." + path_text(bundle.filename()) + ".incoming-" +
                                    std::to_string(platform::process_id()));
    return powershell_command_line(powershell_copy_script(bundle, bundle.parent_path(), source, aside, incoming),
                                   windows_powershell());
}

std::vector<std::string> remove_command_line(const std::filesystem::path& bundle) {
    return powershell_command_line(powershell_remove_script(bundle), windows_powershell());
}

bool tells_a_missing_way_to_ask() { return false; }

std::string account_id() {
    std::string output;
    const auto result = platform::run_program({path_text(system_program(L"whoami.exe")), "/user", "/fo", "csv", "/nh"}, &output);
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

std::error_code start_installer(const std::filesystem::path& installer, const std::filesystem::path& failure_note) {
    // The setup installs the window program under this name beside krl.exe.
    const auto program = platform::program_path();
    std::filesystem::path window;
    if (program) window = program->parent_path() / L"Kavrel Plugins Manager.exe";
    std::string said;
    if (auto error = platform::start_detached_until_line(
            windows_powershell(),
            {"-NoProfile", "-NonInteractive", "-EncodedCommand",
             encode_command(installer_start_script(installer, failure_note, window))},
            said))
        return error;
    if (said == kInstallerStarted) return {};
    if (said.starts_with(kInstallerNotStarted)) {
        const auto code = said.substr(kInstallerNotStarted.size());
        if (code == "1223") return std::make_error_code(std::errc::operation_canceled);  // ERROR_CANCELLED
        if (!code.empty() && code.size() <= 9 && code.find_first_not_of("0123456789") == std::string::npos)
            return {std::stoi(code), std::system_category()};
    }
    return std::make_error_code(std::errc::no_such_process);
}


std::optional<std::filesystem::path> account_vst3_root() {
    auto local = env_path("LOCALAPPDATA");
    if (!local) return std::nullopt;
    return *local / "Programs" / "Common" / "VST3";
}


std::optional<std::filesystem::path> account_cache_root() { return env_path("LOCALAPPDATA"); }

}  // namespace krl::system_rules
