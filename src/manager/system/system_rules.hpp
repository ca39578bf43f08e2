// What the core does its own way on each system, behind one header. The build compiles
// the system_rules_<system>.cpp of the system KRL_SYSTEM names (cmake/System.cmake); no
// other file of the core asks which system it runs on. Each function states the rule;
// the two files say how each system keeps it.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace krl::system_rules {

// ---- Administrator rights: the command lines elevation.hpp runs, and whom they grant ----

// Opens the VST3 folder to the account for good (creating it) and gathers the vendor's
// bundles from the VST3 root into it: PowerShell with icacls on Windows, pkexec with
// setfacl elsewhere.
std::vector<std::string> grant_command_line(const std::filesystem::path& folder, std::string_view account);

// Puts a copy of the unpacked bundle at `bundle`, creating its folder. Where the system's
// script can, the old bundle waits at `aside` and comes back when the copy fails.
std::vector<std::string> place_command_line(const std::filesystem::path& bundle, const std::filesystem::path& source,
                                            const std::filesystem::path& aside);

// Removes the bundle (a link as a link).
std::vector<std::string> remove_command_line(const std::filesystem::path& bundle);

// Whether a missing program for asking rights gets a text of its own rather than the
// refusal: pkexec is a package that may not be installed, so saying the user refused
// would send them looking for a prompt; PowerShell is part of Windows, where a failure to
// start it is a refusal like any other.
bool tells_a_missing_way_to_ask();

// The account running the program as the grant names it: the security identifier on
// Windows (from whoami), the numeric user id elsewhere. Throws CommandError.
std::string account_id();

// ---- Folders ----

// The folder below the home folder where plug-ins keep their VST3 presets, every vendor
// in a folder of its own: Documents\VST3 Presets on Windows, the VST3 convention's
// .vst3/presets elsewhere.
std::filesystem::path vst3_presets_root(const std::filesystem::path& home);

// The account's own VST3 folder, which hosts scan beside the shared one and which the account
// writes without administrator rights: ~/.vst3 on Linux, %LOCALAPPDATA%\Programs\Common\VST3
// on Windows. Nothing when the system does not say where the account's folders are.
std::optional<std::filesystem::path> account_vst3_root();

// The account's folder for caches, which anything may delete at any time: XDG_CACHE_HOME, else
// ~/.cache, on Linux; %LOCALAPPDATA% on Windows. Nothing when the system does not say.
std::optional<std::filesystem::path> account_cache_root();

// Where the roaming data folder is when APPDATA is not set: the XDG configuration folder
// outside Windows, nothing on Windows (the home folder is used then).
std::optional<std::filesystem::path> roaming_data_fallback();

// ---- Names ----

// A file name's bytes for ordering paths: the native bytes where names are bytes, their
// UTF-8 form where names are UTF-16.
std::string name_order_bytes(const std::filesystem::path& name);

// True when the file system takes names that differ only in case for the same name, so
// that a name missing from a listing may still be there under another case.
bool file_names_ignore_case();

// ---- The manager's installer ----

// Starts the downloaded installer of a newer manager, which the caller has just checked and
// holds (self_update.hpp's start_installer), and returns once the installer runs:
// - on Windows PowerShell starts it with /P /UPDATE (the installer asks for administrator
//   rights itself, so this returns after the consent prompt) and stays, in this account and
//   unelevated, until it ends. Then it starts the manager's window from its folder (the new
//   copy, or the old one when the update failed) and, when the installer failed, leaves the
//   reason in `failure_note`. The restart thus comes from the account that asked for the
//   update, never from the account that gave the rights.
// - elsewhere the file itself, made executable for its owner, with --update --restart; it
//   writes the note beside itself and restarts the copy itself.
// Returns an empty code once the installer runs, else the cause: std::errc::operation_canceled
// when the administrator rights were refused (Windows), std::errc::no_such_process when the
// starter ended without saying whether it started the installer, the system's error
// otherwise. Any thread.
std::error_code start_installer(const std::filesystem::path& installer, const std::filesystem::path& failure_note);

}  // namespace krl::system_rules
