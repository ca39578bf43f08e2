#include "manager/install/install.hpp"

#include <algorithm>
#include <string_view>

#include "manager/base/closing.hpp"
#include "manager/base/command_error.hpp"
#include "manager/base/machine_policy.hpp"
#include "manager/base/settings.hpp"
#include "manager/elevation/elevation.hpp"
#include "manager/install/plugin_folders.hpp"
#include "manager/install/plugin_in_use.hpp"
#include "manager/install/unpack.hpp"
#include "manager/network/cancel.hpp"
#include "manager/trust/catalogue_trust.hpp"
#include "manager/text/hex.hpp"
#include "manager/text/unicode_text.hpp"
#include "platform/platform.hpp"

namespace krl {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWorkFolderPrefix = "kavrel-plugins-manager-";

// Removes the work folder with everything in it when the install ends, however it ends.
class WorkFolder {
public:
    explicit WorkFolder(fs::path path) : path_(std::move(path)) {}
    ~WorkFolder() { clear(path_); }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    const fs::path& path() const { return path_; }

    static void clear(const fs::path& path) { platform::remove_tree(path); }  // errors ignored

private:
    fs::path path_;
};

// True for what an install left behind when its program was ended before it could clear up
// (killed, or the computer lost power): a name made of `prefix`, a process id, then nothing
// or `separator` and more, whose process no longer runs. This process's own names are not
// leftovers: other installs of it may be under way.
bool left_by_dead_process(std::string_view name, std::string_view prefix, char separator) {
    if (!name.starts_with(prefix)) return false;
    name.remove_prefix(prefix.size());
    const auto digits = std::min(name.find_first_not_of("0123456789"), name.size());
    if (digits == 0 || digits > 9 || (digits < name.size() && name[digits] != separator)) return false;
    const unsigned long pid = std::stoul(std::string(name.substr(0, digits)));
    return pid != platform::process_id() && !platform::process_exists(pid);
}

// Removes the leftovers (see left_by_dead_process) among the entries of `folder`.
void remove_leftovers(const fs::path& folder, std::string_view prefix, char separator) {
    const auto entries = platform::list_folder(folder);
    if (!entries) return;
    for (const auto& entry : *entries)
        if (left_by_dead_process(entry.name, prefix, separator)) platform::remove_tree(folder / utf8_path(entry.name));
}

std::string set_aside_prefix(const fs::path& bundle) { return "." + path_text(bundle.filename()) + ".previous-"; }

// A bundle set aside by a process that died while placing its replacement is the plug-in
// the user had: when nothing stands in its place, it goes back before anything else is
// done, so that no later failure can leave the user without it.
void restore_set_aside(const fs::path& bundle) {
    if (platform::entry_exists(bundle)) return;
    const auto entries = platform::list_folder(bundle.parent_path());
    if (!entries) return;
    const std::string prefix = set_aside_prefix(bundle);
    for (const auto& entry : *entries) {
        if (!left_by_dead_process(entry.name, prefix, '\0')) continue;
        std::error_code ec;
        fs::rename(bundle.parent_path() / utf8_path(entry.name), bundle, ec);
        if (!ec) return;
    }
}

std::string error_text(const std::error_code& ec) { return platform::os_error_text(ec); }

// Removes a tree that is ours to remove, never entering a link inside it.
void remove_tree_quietly(const fs::path& path) { platform::remove_tree(path); }

// Moves the unpacked bundle into place in a writable folder. The bundle already there is
// moved aside first and comes back if the new one cannot be placed, so a failure never
// leaves the user without the plug-in.
void place_directly(const fs::path& source, const fs::path& destination) {
    const fs::path aside = set_aside_path(destination);
    remove_leftovers(destination.parent_path(), set_aside_prefix(destination), '\0');
    std::error_code ec;
    const bool had_old = platform::entry_exists(destination);
    if (had_old) {
        remove_tree_quietly(aside);  // a leftover of an earlier, interrupted run
        fs::rename(destination, aside, ec);
        if (ec) throw CommandError("cannot replace " + path_text(destination) + ": " + error_text(ec));
    }
    // Whatever of the new bundle got there goes (a half-copied bundle is no plug-in), and
    // the old one comes back.
    const auto put_back = [&] {
        std::error_code ignored;
        remove_tree_quietly(destination);
        if (had_old) fs::rename(aside, destination, ignored);
    };
    if (auto error = platform::create_folders(destination.parent_path(), false)) {
        put_back();
        throw CommandError(platform::os_error_text(error));
    }
    fs::rename(source, destination, ec);
    if (ec) {
        // Renaming cannot cross file systems; copy instead.
        if (auto failed = copy_tree(source, destination)) {
            put_back();
            throw CommandError("cannot install " + path_text(destination) + ": " + error_text(failed));
        }
    }
    if (had_old) remove_tree_quietly(aside);  // the old bundle is no longer needed
}

}  // namespace

fs::path install_work_folder() {
    return platform::temp_dir() /
           (std::string(kWorkFolderPrefix) + std::to_string(platform::process_id()) + "-" + unpredictable_name_part());
}

BundleLock::BundleLock(std::string_view product) {
    const fs::path folder = require_account_work_folder() / "kavrel-plugins-manager-locks";
    if (auto error = platform::create_folders(folder, true)) throw CommandError(platform::os_error_text(error));
    if (auto error = lock_.lock(folder / utf8_path(std::string(product) + ".lock"))) throw CommandError(platform::os_error_text(error));
}

void remove_set_aside_leftovers(const fs::path& bundle) {
    remove_leftovers(bundle.parent_path(), set_aside_prefix(bundle), '\0');
}

fs::path set_aside_path(const fs::path& bundle) {
    return bundle.parent_path() /
           utf8_path("." + path_text(bundle.filename()) + ".previous-" + std::to_string(platform::process_id()));
}

namespace {

// What every install does before it has an archive: a bundle a dead process set aside comes
// back, and the install's own work folder is made.
fs::path prepare_install(const std::string& product, PluginPlace place) {
    if (!is_plain_product_id(product)) throw CommandError("no such product");

    {
        const BundleLock lock(product);
        restore_set_aside(plugin_dirs(place).vst3 / utf8_path(product + std::string(kVst3Suffix)));
    }

    const fs::path temp = platform::temp_dir();
    remove_leftovers(temp, kWorkFolderPrefix, '-');
    if (auto error = platform::create_folders(temp, false)) throw CommandError(platform::os_error_text(error));
    // Created afresh, private, under a name nobody can guess: the temporary folder is shared
    // with other accounts, which can neither hand this install a folder of theirs nor take
    // its name beforehand.
    fs::path work_path;
    std::error_code error;
    for (int attempt = 0; attempt < 8; ++attempt) {
        work_path = install_work_folder();
        error = platform::create_private_folder(work_path);
        if (!platform::is_already_exists(error)) break;
    }
    if (error) throw CommandError(platform::os_error_text(error));
    return work_path;
}

}  // namespace

namespace {

// The name under which a product's install can be cancelled.
std::string install_cancel_key(const std::string& product) { return "install:" + product; }

}  // namespace

bool cancel_install(const std::string& product) { return request_cancel_of(install_cancel_key(product)); }

std::vector<std::string> install_plugin(const std::string& product, const Release& release,
                                        const DownloadProgress& progress, PluginPlace place) {
    // The page runs one install per product; a second one of the same product (from krl or a
    // studio plan) is not reached by cancel_install.
    CancelScope cancellable(install_cancel_key(product));
    WorkFolder work(prepare_install(product, place));

    const fs::path archive = work.path() / "release.zip";
    // The signed catalogue decides, not the record the page passed: the download stops at
    // the signed length (no limit for a build without a trusted root).
    download_release(release, archive, progress, trust::require_listed_plugin(product, release));

    return install_from_archive(product, release.version, archive, work.path() / "stage", place);
}

PluginPlaces plugin_places() {
    PluginPlaces places;
    places.all = plugin_dirs().vst3;
    places.all_writable = can_write(places.all);
    places.account = account_vst3_dir();
    return places;
}

PluginPlace chosen_plugin_place(std::optional<bool> for_me) {
    const auto wanted = for_me ? std::optional(*for_me ? PluginPlace::this_account : PluginPlace::all_accounts)
                               : std::nullopt;
    const auto fixed = read_machine_policy().plugin_place;
    if (!fixed) return wanted.value_or(PluginPlace::all_accounts);
    const PluginPlace place = *fixed == "account" ? PluginPlace::this_account : PluginPlace::all_accounts;
    if (wanted && *wanted != place)
        throw CommandError(place == PluginPlace::this_account
                               ? "your organisation installs plug-ins on this computer for each account on its own"
                               : "your organisation installs plug-ins on this computer for all accounts");
    return place;
}

std::string checksum_mismatch_text(const std::string& file) {
    return file + " is not the published file (checksum)";
}

std::vector<std::string> install_local_archive(const std::string& product, const std::string& version,
                                               const fs::path& archive, const std::string& sha256,
                                               PluginPlace place) {
    WorkFolder work(prepare_install(product, place));
    // Checked once more here, as a download is: the file may have changed since it was
    // verified, and what is placed must be exactly what the vendor published.
    const auto digest = file_sha256(archive);
    if (!digest) throw CommandError("cannot read " + path_text(archive));
    if (*digest != checksum_text(sha256)) throw CommandError(checksum_mismatch_text(path_text(archive)));
    return install_from_archive(product, version, archive, work.path() / "stage", place);
}

std::vector<std::string> install_from_archive(const std::string& product, const std::string& version,
                                              const fs::path& archive, const fs::path& stage, PluginPlace place) {
    if (!is_plain_product_id(product)) throw CommandError("no such product");
    if (platform::create_private_folder(stage) || !unpack_archive(archive, stage))
        throw CommandError("cannot unpack the download");
    const PluginDirs dirs = plugin_dirs(place);
    const bool shared = place == PluginPlace::all_accounts || !account_vst3_dir();
    std::vector<std::string> notes;
    bool handled = false;

    // VST3. An AU bundle in the download is never installed on this system.
    const std::string bundle_name = product + std::string(kVst3Suffix);
    std::error_code ec;
    fs::path source = stage / utf8_path(bundle_name);
    if (fs::exists(source, ec)) {
        handled = true;
        // A bundle that the archive gives as a link inside the stage is placed as what it
        // points to.
        if (platform::is_link(source)) source = fs::canonical(source, ec);
        const fs::path destination = dirs.vst3 / utf8_path(bundle_name);
        // Another install or uninstall of this product, in this process or another, waits
        // here until this one has placed its bundle, and then places its own after it.
        const BundleLock lock(product);
        restore_set_aside(destination);
        if (is_development_link(destination)) {
            notes.push_back(std::string(kVst3Label) + ": a development link, left alone");
        } else {
            const fs::path folder = destination.parent_path();
            // The account's own folder is made as the account's, and never with anyone's
            // rights but the account's.
            if (!shared) {
                if (auto error = platform::create_folders(folder, false))
                    throw CommandError("cannot install " + path_text(destination) + ": " + platform::os_error_text(error));
            }
            if (shared && !can_write(folder) && !vst3_dir_is_set()) grant_folder(folder, account_id());
            // Asked before the old bundle goes: afterwards its files have other names.
            const auto in_use = in_use_warnings(destination, BundleChange::update);
            if (can_write(folder)) {
                // Once the old bundle is moved aside the new one goes in or the old one
                // comes back: the program's exit waits for that, and does not let it begin.
                const ExitHold placing;
                place_directly(source, destination);
            } else if (shared) {
                // The elevated script runs in a process of its own, to its end, whether
                // this program is still there or not.
                place_bundle_elevated(destination, source, set_aside_path(destination));
            } else {
                throw CommandError("cannot install " + path_text(destination) + ": " +
                                   platform::os_error_text(std::make_error_code(std::errc::permission_denied)));
            }
            if (auto legacy = shared ? legacy_vst3_bundle(product) : std::nullopt) remove_bundle(*legacy);
            notes.push_back(std::string(kVst3Label) + " " + version);
            notes.insert(notes.end(), in_use.begin(), in_use.end());
        }
    }
    if (!handled) throw CommandError("the download has no " + product + " plug-in");
    return notes;
}

}  // namespace krl
