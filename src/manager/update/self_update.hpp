// The manager replacing itself with a newer release: the signed installer is downloaded,
// checked and started, or the release is handed to the browser.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "manager/network/download.hpp"
#include "manager/trust/release_signature.hpp"

namespace krl {

// A download address the manager follows: an "https://" one, or a test server on this
// computer ("http://127.0.0.1:" and a port, then the path). Case-sensitive prefixes; after
// the loopback one only digits may come before the path.
bool is_accepted_download_address(std::string_view url);

// The key releases must be signed with: KRL_UPDATE_KEY when it holds exactly 64
// hexadecimal digits (blanks around them allowed), otherwise the key built into the program.
UpdateKey chosen_update_key();

// The most the installer download may bring, whatever the release's (unsigned) size
// says: the build setting KRL_MAX_INSTALLER_MIB, 512 MiB unless set.
std::uint64_t installer_download_ceiling();

// The folder the installer is downloaded into, and the installer file inside it.
std::filesystem::path update_temp_folder();
std::filesystem::path update_installer_file();

// A downloaded installer and the SHA-256 it was verified to have (64 hexadecimal digits).
struct PreparedUpdate {
    std::filesystem::path installer;
    std::string sha256;
};

// The first piece of `self_update`: finds the newer release, checks that this copy can
// replace itself, that the address is acceptable and that the vendor signed the release,
// then downloads it (at most installer_download_ceiling bytes, every address a redirect
// leads to held to is_accepted_download_address) into a fresh owner-only
// update folder (removed again when the download fails), with the release's signature
// beside it as "<installer>.sig" (which the Linux installer's root side verifies the
// installer with). Gives the installer and its verified checksum. Throws CommandError with
// the first check that fails.
PreparedUpdate prepare_self_update(const DownloadProgress& progress);

// The second piece: holds the installer (platform::read_regular_file_held: on Windows nobody
// can change, replace or move it meanwhile), checks through that hold that it still has the
// verified SHA-256, and starts it as system_rules::start_installer says before letting go,
// so that what the consent prompt starts is what was verified. Throws CommandError: "the
// download is damaged (checksum): try again" when the file differs or cannot be read
// whole; "<System> did not let the update run (administrator rights not given)" when the
// rights were refused, and that text, ": " and the cause when it could not be started
// otherwise. Call from one worker thread.
void start_installer(const PreparedUpdate& update);

// The file in which an installer started by self_update leaves why the update failed:
// "update-failed" in the update folder, beside the installer (which writes it there when it
// fails, and restarts the old copy when it was asked to restart).
std::filesystem::path failed_update_note_file();

// The reason the last update failed, read once: the note (at most 4 KiB of UTF-8, a regular
// file, not a link) is removed as it is read, so that the next start shows it once. Nothing
// when there is none or it cannot be read. Never fails. Any thread.
std::optional<std::string> take_failed_update_note();

// The `download_app` command: opens the newer release's address in the browser.
void download_app();

}  // namespace krl
