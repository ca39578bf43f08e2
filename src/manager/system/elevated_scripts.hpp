// The fixed scripts run with administrator rights, for each system, and the reading of the
// account's identifier on Windows. Pure text, compiled and tested on every system: nothing
// here touches the disk, and system_rules.hpp picks what the running system uses.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krl {

// ---- Windows: PowerShell, started elevated through Start-Process -Verb RunAs ----

// The text as a PowerShell single-quoted string: every character PowerShell takes for a
// single quote (the apostrophe and U+2018, U+2019, U+201A, U+201B) doubled, the whole
// enclosed in single quotes, so that no text can end the string. Any thread.
std::string ps_quote(std::string_view text);

// The UTF-8 text as PowerShell's -EncodedCommand takes it: UTF-16 little-endian code
// units without a byte-order mark, in standard base64 with its "=" padding and no line
// breaks. Ill-formed UTF-8 becomes U+FFFD, as next_code_point reads it.
std::string encode_command(std::string_view text);

// "$ErrorActionPreference = 'Stop'", a line feed, then the script.
std::string powershell_inner_script(std::string_view script);
// The one-line script that starts the inner one elevated with the PowerShell at
// `powershell` (a full path, never searched for), hidden, waits, and exits with its code;
// a refused prompt or any other failure to start it exits with 1.
std::string powershell_outer_script(std::string_view script, const std::filesystem::path& powershell);
// The whole command line: <powershell> -NoProfile -NonInteractive -EncodedCommand <outer>.
std::vector<std::string> powershell_command_line(std::string_view script, const std::filesystem::path& powershell);

// Every script builder below writes each path as ps_quote of its exact name and throws
// CommandError "cannot hand <path> to PowerShell (its name is not well-formed Unicode)" for
// a name that has no exact UTF-8 form. Pure text, any thread.

// Creates the VST3 folder, gives the account (by its security identifier) Modify rights
// inherited below it, and moves the vendor's bundles lying in the VST3 root into it
// (a bundle of that name there is removed first, a link as a link).
std::string powershell_grant_script(const std::filesystem::path& folder, std::string_view sid);
// Copies the unpacked bundle whole to `incoming`, then puts it at `bundle`; the old bundle
// waits at `aside` meanwhile and comes back when the new one cannot be put in place. A
// failed copy leaves the old bundle as it was and removes what was copied.
std::string powershell_copy_script(const std::filesystem::path& bundle, const std::filesystem::path& folder,
                                   const std::filesystem::path& source, const std::filesystem::path& aside,
                                   const std::filesystem::path& incoming);
// Removes the bundle; a link (reparse point) inside it or the bundle itself is removed as
// the link, never entered.
std::string powershell_remove_script(const std::filesystem::path& bundle);

// What the installer's starter writes as its first line of output: kInstallerStarted once
// the installer runs, or kInstallerNotStarted and the Windows error number that kept it from
// starting (1223 when the consent prompt was refused).
inline constexpr std::string_view kInstallerStarted = "started";
inline constexpr std::string_view kInstallerNotStarted = "failed ";

// The script of the installer's starter, run unelevated in the account that asked for the
// update. It starts the installer with /P /UPDATE (the installer asks for the rights itself),
// says on its first line of output whether it did, and waits for it to end. When the
// installer failed it writes why into `failure_note` (one line of UTF-8, put in place by a
// rename); when it succeeded it removes the installer. Either way it then starts `restart`
// when that names a file (an empty path: nothing is started). The setup's own /R is not
// used: it would start the manager from the account that gave the rights.
std::string installer_start_script(const std::filesystem::path& installer, const std::filesystem::path& failure_note,
                                   const std::filesystem::path& restart);

// The reason the starter writes into the note for each exit code of the setup (the codes of
// packaging/windows/installer.nsi), and for any other code.
std::string installer_failure_text(int exit_code);

// The security identifier in the output of "whoami /user /fo csv /nh", or nothing.
std::optional<std::string> read_whoami_sid(std::string_view output);

// ---- Linux: pkexec /bin/sh -c SCRIPT sh ARG... ----
// The script text is fixed; every path travels as a positional argument, so no path can
// change what the script does.

struct ShellScript {
    std::string text;
    std::vector<std::string> arguments;  // $1, $2, ...
};

// Creates the VST3 folder, gives the account (numeric user id) read, write and search
// rights on it and, by default, on everything created below it (setfacl), and moves the
// vendor's bundles lying in the VST3 root into it.
ShellScript sh_grant_script(const std::filesystem::path& folder, std::string_view uid);
// Places a copy of the unpacked bundle; the old bundle waits at `aside` and comes back when
// the copy fails, so the plug-in is never lost on the way.
ShellScript sh_place_script(const std::filesystem::path& bundle, const std::filesystem::path& folder,
                            const std::filesystem::path& source, const std::filesystem::path& aside);
ShellScript sh_remove_script(const std::filesystem::path& bundle);
std::vector<std::string> pkexec_command_line(const ShellScript& script);

// The folder whose vendor bundles the grant gathers: the VST3 folder's parent, or the
// folder itself when it has none.
std::filesystem::path gathering_root(const std::filesystem::path& folder);

}  // namespace krl
