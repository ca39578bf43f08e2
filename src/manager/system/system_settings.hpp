// The settings whose answer the computer's policy or the system's conventions decide: the
// vendor's server, the roaming data folder and the session file in it. Read at the moment
// of use, like every setting (manager/base/settings.hpp), never kept. Any thread.
#pragma once
#include <filesystem>
#include <string>

namespace krl {

// The vendor's server address, exactly as configured (no trimming, no slash removal): the
// machine policy's server when it fixes one, else KRL_SERVER, else the built-in default.
std::string server_url();

// The user's roaming application-data folder (the session file and presets live under it):
// APPDATA, else the system's stand-in (system_rules::roaming_data_fallback), else the
// home folder.
std::filesystem::path roaming_data_dir();

// KRL_SESSION_FILE, else session.json in the vendor's folder of roaming_data_dir().
std::filesystem::path session_file();

}  // namespace krl
