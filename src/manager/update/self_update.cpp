#include "manager/update/self_update.hpp"

#include "manager/base/tunables.hpp"
#include "manager/system/machine_policy.hpp"

#include <algorithm>

#include "manager/base/command_error.hpp"
#include "manager/base/settings.hpp"
#include "manager/network/browser.hpp"
#include "manager/system/system_rules.hpp"
#include "manager/text/digest_context.hpp"
#include "manager/text/hex.hpp"
#include "manager/text/unicode_text.hpp"
#include "manager/trust/catalogue_trust.hpp"
#include "manager/update/app_release.hpp"
#include "platform/platform.hpp"
#include "platform/utf8.hpp"

namespace fs = std::filesystem;

namespace krl {

namespace {

Release require_newer_release() {
    auto release = fetch_newest_app_release();
    if (!release) throw CommandError("this is the newest version");
    return *release;
}

void require_accepted_address(const Release& release) {
    if (!is_accepted_download_address(release.url)) throw CommandError("the server sent a strange download address");
}

void remove_quietly(const fs::path& folder) { platform::remove_tree(folder); }  // errors ignored

std::string not_allowed_to_run_text() {
    return std::string(platform::system_display_name()) + " did not let the update run (administrator rights not given)";
}

}  // namespace

bool is_accepted_download_address(std::string_view url) {
    if (url.starts_with("https://")) return true;
    constexpr std::string_view loopback = "http://127.0.0.1:";
    if (!url.starts_with(loopback)) return false;
    // Only a port may follow: "http://127.0.0.1:80@host/" would fetch from that host over
    // plain HTTP, the address being only a user name.
    const auto rest = url.substr(loopback.size());
    const auto port_end = std::min(rest.find_first_of("/?#"), rest.size());
    return rest.substr(0, port_end).find_first_not_of("0123456789") == std::string_view::npos;
}

UpdateKey chosen_update_key() {
    if (auto text = env_text("KRL_UPDATE_KEY"))
        if (auto key = update_key_from_text(*text)) return *key;
    return stored_update_key();
}

std::uint64_t installer_download_ceiling() { return std::uint64_t{KRL_MAX_INSTALLER_MIB} << 20; }

fs::path update_temp_folder() { return account_work_folder() / "kavrel-plugins-manager-update"; }

fs::path update_installer_file() {
    return update_temp_folder() / ("Kavrel-Plugins-Manager-setup" + std::string(platform::executable_suffix()));
}

fs::path failed_update_note_file() { return update_temp_folder() / "update-failed"; }

std::optional<std::string> take_failed_update_note() {
    using tunables::kMostNoteBytes;
    const auto file = failed_update_note_file();
    std::string text;
    const auto error = platform::read_regular_file(file, kMostNoteBytes, text, platform::LinkRule::refuse);
    if (platform::is_not_found(error)) return std::nullopt;
    platform::remove_tree(file);  // shown once, whatever it held
    if (error || !is_valid_utf8(text)) return std::nullopt;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (text.empty()) return std::nullopt;
    return text;
}

PreparedUpdate prepare_self_update(const DownloadProgress& progress) {
    if (!policy_allows_self_update()) throw CommandError(std::string(kSelfUpdateManagedText));
    const Release release = require_newer_release();
    if (!own_installer_path()) throw CommandError("this copy of the app cannot replace itself: download the new version");
    require_accepted_address(release);
    // The installer runs with administrator rights: nothing is fetched unless the vendor
    // signed this version, platform and checksum.
    const auto message = update_message(update_label(), release.version, release.platform, release.sha256);
    if (!verify_update(chosen_update_key(), release.signature, message))
        throw CommandError("the update is not signed by Kavrel: not installed");

    // The folder lies in the account's own place, which no other account can take or
    // enter, and is made afresh by this process, so its installer cannot be swapped
    // between the checksum and the start.
    require_account_work_folder();
    const fs::path folder = update_temp_folder();
    remove_quietly(folder);
    if (auto error = platform::create_private_folder(folder)) throw CommandError(platform::os_error_text(error));

    const fs::path installer = update_installer_file();
    try {
        // The address rule holds for every address a redirect leads to as well: the
        // installer is never fetched over plain HTTP from elsewhere. With a trusted root the
        // signed catalogue must list the release too, and the download stops at its length.
        download_release_within(release, installer, progress,
                                std::min(installer_download_ceiling(), trust::require_listed_app(release)),
                                download_bounds(), is_accepted_download_address);
        // The signature goes beside the installer, where the installer finds it: root's side
        // of an installation for every account runs only a copy that it verifies with it.
        const auto signature_file = fs::path(installer).concat(".sig");
        const std::string signature(trim_unicode_space(release.signature));
        if (auto error = platform::create_new_file(signature_file, signature + "\n", true))
            throw CommandError("cannot write " + path_text_lossy(signature_file) + ": " +
                               platform::os_error_text(error));
    } catch (...) {
        remove_quietly(folder);
        throw;
    }
    return {installer, release.sha256};
}

void start_installer(const PreparedUpdate& update) {
    // Checked once more, through the very handle that holds the file until the installer
    // runs: the update folder is the account's own, and any program of the account could
    // have swapped the file since the download's check.
    DigestContext digest(EVP_MD_CTX_new());
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
        throw CommandError(not_allowed_to_run_text() + ": no digest");
    bool same = false;
    const auto error = platform::read_regular_file_held(
        update.installer, installer_download_ceiling(),
        [&](const char* data, std::size_t size) { return EVP_DigestUpdate(digest.get(), data, size) == 1; },
        [&]() -> std::error_code {
            unsigned char value[EVP_MAX_MD_SIZE];
            unsigned int length = 0;
            if (EVP_DigestFinal_ex(digest.get(), value, &length) != 1 ||
                encode_hex(std::span<const std::uint8_t>(value, length)) != checksum_text(update.sha256))
                return {};
            same = true;
            return system_rules::start_installer(update.installer, failed_update_note_file());
        });
    if (!same) throw CommandError(std::string(kDamagedDownloadText));
    // A refused prompt is told as it always was; any other cause follows that text.
    if (error == std::errc::operation_canceled) throw CommandError(not_allowed_to_run_text());
    if (error) throw CommandError(not_allowed_to_run_text() + ": " + platform::os_error_text(error));
}

void download_app() {
    const Release release = require_newer_release();
    require_accepted_address(release);
    open_in_browser(release.url);
}

}  // namespace krl
