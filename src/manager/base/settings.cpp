#include "manager/base/settings.hpp"

#include "manager/base/command_error.hpp"
#include "platform/platform.hpp"

#ifndef KRL_DEFAULT_SERVER
#define KRL_DEFAULT_SERVER "https://api.kavrel.audio"
#endif

namespace krl {

std::optional<std::filesystem::path> env_path(std::string_view name) {
    auto value = platform::env_os_value(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::optional<std::string> env_text(std::string_view name) { return platform::env_unicode_value(name); }

std::string_view default_server_url() { return KRL_DEFAULT_SERVER; }

std::filesystem::path home_dir() {
    if (auto home = env_path("HOME")) return *home;
    if (auto profile = env_path("USERPROFILE")) return *profile;
    return ".";
}

int download_retries() {
    const auto value = env_text("KRL_DOWNLOAD_RETRIES");
    if (!value || value->empty() || value->size() > 2) return kDefaultDownloadRetries;
    int retries = 0;
    for (char c : *value) {
        if (c < '0' || c > '9') return kDefaultDownloadRetries;
        retries = retries * 10 + (c - '0');
    }
    return retries <= tunables::kMostDownloadRetries ? retries : kDefaultDownloadRetries;
}

DownloadBounds download_bounds() { return DownloadBounds{download_retries(), kDownloadMostRequests, kDownloadMostTime}; }

std::string computer_name() {
    if (auto name = env_text("COMPUTERNAME")) return *name;
    if (auto name = env_text("HOSTNAME")) return *name;
    if (auto name = platform::host_name()) return *name;
    return "computer";
}

std::filesystem::path account_work_folder() {
    if (auto own = platform::account_temp_dir()) return *own;
    return platform::temp_dir() / ("kavrel-plugins-manager-user-" + platform::user_id());
}

std::filesystem::path require_account_work_folder() {
    // The system's own folder of the account was checked when it was found.
    if (auto own = platform::account_temp_dir()) return *own;
    const auto folder = account_work_folder();
    // In a shared temporary folder anyone may take the name first: a folder is used only
    // when it is this account's and closed to everyone else.
    const auto error = platform::create_private_folder(folder);
    if (error && !platform::is_already_exists(error)) throw CommandError(platform::os_error_text(error));
    if (!platform::is_own_private_folder(folder)) {
        const auto text = folder.u8string();
        throw CommandError("another account holds " + std::string(text.begin(), text.end()) +
                           " (remove it as administrator, or restart the computer, and try again)");
    }
    return folder;
}

}  // namespace krl
