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

// The vendor's server address, exactly as configured (no trimming, no slash removal).
std::string server_url();
// The server address this build falls back to when KRL_SERVER is not set.
std::string_view default_server_url();
std::filesystem::path session_file();
std::filesystem::path home_dir();
std::string computer_name();
// The user's roaming application-data folder (the session file and presets live under it).
std::filesystem::path roaming_data_dir();

}  // namespace krl
