// What can be set: read from the process environment at the moment of use, never kept.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace krl {

// A variable that is unset or empty counts as absent.
std::optional<std::filesystem::path> env_path(std::string_view name);
// A variable that is unset or not valid Unicode counts as absent; empty stays empty.
std::optional<std::string> env_text(std::string_view name);

// The vendor's server address, exactly as configured (no trimming, no slash removal): the
// machine policy's server when it fixes one, else KRL_SERVER, else the built-in default.
std::string server_url();
// The server address this build falls back to when KRL_SERVER is not set.
std::string_view default_server_url();
std::filesystem::path session_file();
std::filesystem::path home_dir();
std::string computer_name();
// The user's roaming application-data folder (the session file and presets live under it).
std::filesystem::path roaming_data_dir();

// How many times in a row a download that breaks off after some bytes is taken up again
// from where it stopped (KRL_DOWNLOAD_RETRIES, a whole number up to 10). Unset, empty or
// anything else: 0, so that a broken download fails at once and the user starts it again.
int download_retries();

// The account's own folder for short-lived files that must not be shared (the update
// folder, the install locks): the system's own per-account folder when it gives one
// (XDG_RUNTIME_DIR on Linux, the temporary folder on Windows), else
// "kavrel-plugins-manager-user-<account id>" in the temporary folder. Only the path.
std::filesystem::path account_work_folder();

// account_work_folder(), made (for the account alone) when it is missing. Throws
// CommandError with the system's text when it cannot be made, and with "another account
// holds <folder> (remove it as administrator, or restart the computer, and try again)"
// when something that is not the account's private folder has the name.
std::filesystem::path require_account_work_folder();

}  // namespace krl
