// The `install` command: one release of one plug-in, downloaded, unpacked and placed.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "manager/catalogue/release.hpp"
#include "manager/install/plugin_folders.hpp"
#include "manager/network/download.hpp"
#include "platform/platform.hpp"

namespace krl {

// A new name for an install's work folder under the system's temporary folder:
// "kavrel-plugins-manager-<pid>-<16 hexadecimal digits chosen at random>", so that no other
// account can take it beforehand.
std::filesystem::path install_work_folder();

// Held while a product's bundle is changed (placed, restored or removed): another holder
// for the same product, in this process or another process of this account, waits until it
// is released, and so does any holder of any account for a bundle in the same VST3 folder
// (the folder's own lock, platform::FolderLock, taken when the folder exists and opens).
// The account's lock file lies in its own folder (account_work_folder), where no other
// account can replace it; the system releases both when a process dies. Throws
// CommandError when the lock file cannot be made or opened. Any thread; released by the
// thread that took it.
class BundleLock {
public:
    explicit BundleLock(std::string_view product);

private:
    platform::FileLock lock_;
    platform::FolderLock folder_lock_;
};

// Where a bundle waits while the elevated copy places its replacement
// (bundle_step_path's previous name).
std::filesystem::path set_aside_path(const std::filesystem::path& bundle);

// Downloads the release (reporting progress after every block), unpacks it and places the
// product's VST3 bundle into the VST3 folder, asking for administrator rights when the
// folder is not writable. Gives the notes: "VST3 <version>", or "VST3: a development link,
// left alone", each followed by "<path> is left behind: <error>" for an old bundle or a
// leftover that could not be removed. The bundle's name only ever holds a whole bundle,
// flushed to the disk: the old one or the new one, even when the program is killed or the
// power fails. Throws CommandError with the texts the page knows; the work folder is gone
// afterwards in every outcome. When a bundle was already installed and the new one cannot
// be placed, the old one is put back.
// The two places an install can go, for the page to offer: the shared VST3 folder and whether
// this account can write it now (if not, the first install there asks for administrator
// rights), and the account's own folder (nothing when the system has none or KRL_VST3_DIR
// names the one folder). Blocking (the write test); never fails.
struct PluginPlaces {
    std::filesystem::path all;
    bool all_writable = false;
    std::optional<std::filesystem::path> account;
};
PluginPlaces plugin_places();

// Where an install goes: the machine policy's place when it fixes one, else this_account when
// `for_me` is true and all_accounts otherwise (false or absent: where plug-ins always went).
// Throws CommandError("your organisation installs plug-ins on this computer for all accounts"
// or "... for each account on its own") when `for_me` asks for the other place.
PluginPlace chosen_plugin_place(std::optional<bool> for_me);

// `place` chooses the folder (plugin_dirs): for this_account nothing ever asks for
// administrator rights or changes a folder's access list, and the older layout's bundle in the
// shared root is left alone (it is another place's copy).
std::vector<std::string> install_plugin(const std::string& product, const Release& release,
                                        const DownloadProgress& progress,
                                        PluginPlace place = PluginPlace::all_accounts);

// Asks the install of `product` running in this program to stop: its download ends within
// about a second, install_plugin then fails with kInstallCancelledText (cancel.hpp), the
// partial download and the work folder are removed and the installed bundle is untouched.
// An install whose download has ended places its bundle to the end: placing never stops
// half-way. True when an install of the product was running in this program, false
// otherwise (another process's install is not reached). Any thread; never throws.
bool cancel_install(const std::string& product);

// The text with which an archive whose SHA-256 is not the expected one is refused.
std::string checksum_mismatch_text(const std::string& file);

// Installs the product from an archive already on this computer (a studio's bundle folder),
// with no network request: the file is read once (read_local_archive) into a work folder of
// its own that is gone afterwards, its SHA-256 must equal `sha256` (either case), and that
// copy is unpacked and placed exactly as a downloaded release is (install_from_archive).
// The archive itself is only read. Throws CommandError: "no such product", the texts of
// read_local_archive ("cannot read <file>: <why>"), checksum_mismatch_text, and the texts
// of install_from_archive.
std::vector<std::string> install_local_archive(const std::string& product, const std::string& version,
                                               const std::filesystem::path& archive, const std::string& sha256,
                                               PluginPlace place = PluginPlace::all_accounts);

// The steps after the download: unpacks `archive` into `stage` (a new folder) and places the
// product's bundle; the version goes into the note.
std::vector<std::string> install_from_archive(const std::string& product, const std::string& version,
                                              const std::filesystem::path& archive,
                                              const std::filesystem::path& stage,
                                              PluginPlace place = PluginPlace::all_accounts);

// The steps after the unpack: places the product's bundle from `stage`, a folder that holds
// the release as its archive unpacks (install_from_archive's, or one put together from the
// changed files of an update); throws as install_from_archive.
std::vector<std::string> place_unpacked_release(const std::string& product, const std::string& version,
                                                const std::filesystem::path& stage,
                                                PluginPlace place = PluginPlace::all_accounts);

}  // namespace krl
