// Changing plug-in folders the account may not write: the write test, the plain file
// operations beside it, and running one fixed script with administrator rights (the
// system's consent prompt). The command lines come from system_rules.hpp, the script
// texts from elevated_scripts.hpp.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "manager/system/system_rules.hpp"

namespace krl {

// 16 hexadecimal digits chosen at random, for names in shared folders that nobody may
// take beforehand. Throws CommandError when the system gives no random numbers.
std::string unpredictable_name_part();

// True when the folder exists or could be created (with its parents) and a new empty file
// could be made in it. The test file, named after the process and a random part, is made
// exclusively (never through a link) and always deleted.
bool can_write(const std::filesystem::path& folder);

// Copies a folder tree into `target`, which must not exist yet (its parents are created):
// folders that are not links are copied as folders, links as links (never what they point
// to), regular files as files; anything else fails. Every entry is made afresh, so nothing
// already at a name is followed or overwritten; each folder takes the rights its parent
// hands down (platform::take_folder_rights) as it is made. Gives the first failure; what was
// copied stays. Any thread.
std::error_code copy_tree(const std::filesystem::path& source, const std::filesystem::path& target);

// "<System> did not let the plug-in into <folder> (administrator rights not given, or a
// DAW holds the plug-in: close it and try again)".
std::string elevation_refused_text(const std::filesystem::path& folder);

// "no way to ask for administrator rights was found (<program> is not installed): <folder>
// stays as it is".
std::string no_elevation_text(std::string_view program, const std::filesystem::path& folder);

// Runs a command line that asks for administrator rights (the system's consent prompt) and
// waits, with no time limit. The asking program missing, where the system says so
// (system_rules::tells_a_missing_way_to_ask): CommandError with no_elevation_text. A
// refusal, a failure inside, a program that cannot start otherwise: CommandError with
// elevation_refused_text(folder).
void run_elevated(const std::vector<std::string>& command_line, const std::filesystem::path& folder);

// The account running the program as the grant names it (system_rules.hpp).
using system_rules::account_id;

// Opens the VST3 folder to the account for good (creating it) and gathers the vendor's
// bundles from the VST3 root into it, with one consent prompt. The error names the root.
void grant_folder(const std::filesystem::path& folder, std::string_view account);

// Puts a copy of the unpacked bundle at `bundle` with administrator rights, creating its
// folder. Where the system allows, the old bundle waits at `aside` and is put back when the
// copy fails. The error names the bundle's folder.
void place_bundle_elevated(const std::filesystem::path& bundle, const std::filesystem::path& source,
                           const std::filesystem::path& aside);

// Removes the bundle (a link as a link) with administrator rights, by the system's fixed
// script. The error names the bundle's folder. Any thread.
void remove_bundle_elevated(const std::filesystem::path& bundle);

}  // namespace krl
