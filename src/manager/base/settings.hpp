// What can be set: read from the process environment at the moment of use, never kept.
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "manager/base/tunables.hpp"

namespace krl {

// A variable that is unset or empty counts as absent.
std::optional<std::filesystem::path> env_path(std::string_view name);
// A variable that is unset or not valid Unicode counts as absent; empty stays empty.
std::optional<std::string> env_text(std::string_view name);

// The server address this build falls back to when KRL_SERVER is not set (server_url in
// manager/system/system_settings.hpp is the one that counts).
std::string_view default_server_url();
std::filesystem::path home_dir();
std::string computer_name();

// --- the bounds of one download ---------------------------------------------------------
// A download is one file, however many requests it takes: these hold for all of them
// together, whatever progress each request makes, so that no server can keep a download
// going or growing without end.

// How many times in a row a download that breaks off is taken up again from where it
// stopped (KRL_DOWNLOAD_RETRIES, a whole number up to 10; 0 turns resuming off). Unset,
// empty or anything else: kDefaultDownloadRetries. A try that brings the file further than
// it ever was starts the count again. Any thread.
using tunables::kDefaultDownloadRetries;
int download_retries();

// The most requests one download may make, the first one and every try again together;
// the tries in a row above stop a line that brings nothing, this stops one that brings a
// little each time (a server answering every resume with a few bytes).
using tunables::kDownloadMostRequests;

// The longest one download may take from its first request to its last byte, pauses
// included; a line that trickles a few bytes a second never looks stalled.
using tunables::kDownloadMostTime;

// The bytes received over every request of one download together may not pass twice the
// release's size and 64 MiB more (download_size_limit in manager/network/download.hpp),
// however often the server starts the file over.

// The bounds above, as one download applies them: read when the download starts. Any thread.
struct DownloadBounds {
    int retries = kDefaultDownloadRetries;
    int most_requests = kDownloadMostRequests;
    std::chrono::milliseconds most_time = kDownloadMostTime;
};
DownloadBounds download_bounds();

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
