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

// The first piece of `self_update`: finds the newer release, checks that this copy can
// replace itself, that the address is acceptable and that the vendor signed the release,
// then downloads it (at most installer_download_ceiling bytes, every address a redirect
// leads to held to is_accepted_download_address) into a fresh owner-only
// update folder (removed again when the download fails). Gives the installer's path. Throws CommandError with the first check
// that fails.
std::filesystem::path prepare_self_update(const DownloadProgress& progress);

// The second piece: starts the installer as system_rules::start_installer says. Throws CommandError("<System> did not let
// the update run (administrator rights not given)") when it cannot be started.
void start_installer(const std::filesystem::path& installer);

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
