#include "manager/install/install.hpp"

#include <algorithm>
#include <string_view>

#include "manager/base/closing.hpp"
#include "manager/base/command_error.hpp"
#include "manager/install/bundle_removal.hpp"
#include "manager/system/machine_policy.hpp"
#include "manager/base/settings.hpp"
#include "manager/elevation/elevation.hpp"
#include "manager/install/delta_update.hpp"
#include "manager/install/local_archive.hpp"
#include "manager/install/plugin_folders.hpp"
#include "manager/install/plugin_formats.hpp"
#include "manager/install/plugin_in_use.hpp"
#include "manager/install/streamed_unpack.hpp"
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

// Removes the leftovers (see left_by_dead_process) among the entries of `folder`.
void remove_leftovers(const fs::path& folder, std::string_view prefix, char separator) {
    const auto entries = platform::list_folder(folder);
    if (!entries) return;
    for (const auto& entry : *entries)
        if (left_by_dead_process(entry.name, prefix, separator)) platform::remove_tree(folder / utf8_path(entry.name));
}

std::string error_text(const std::error_code& ec) { return platform::os_error_text(ec); }

// The failure of an unpack as the install reports it.
CommandError unpack_failure(const std::error_code& error);

// Makes the stage, a new private folder, and unpacks the archive into it. Throws
// unpack_failure's CommandError.
void unpack_release(const fs::path& archive, const fs::path& stage);

// Places the bundle unpacked in the stage (install_from_archive's second half). Throws
// CommandError as install_from_archive says.
std::vector<std::string> place_unpacked(const std::string& product, const std::string& version, const fs::path& stage,
                                        PluginPlace place);

// The new bundle, whole and on the disk, under its incoming name in the destination's folder
// (the same file system, so that one rename can make it current): moved there when the
// work folder shares the file system, copied otherwise. It gets the rights that the folder
// gives what is made in it, so that every account the folder is granted to may replace and
// remove it, and the time of placing on its top folder and version files, so that hosts
// that compare times see the change.
void write_incoming(const fs::path& source, const fs::path& incoming, const fs::path& destination) {
    const auto failed = [&](const std::error_code& error) {
        platform::remove_tree(incoming);  // ours alone: the name carries this process's id
        return CommandError("cannot install " + path_text(destination) + ": " + error_text(error));
    };
    platform::remove_tree(incoming);  // an earlier failure of this process, which holds the lock
    if (platform::rename_new(source, incoming)) {
        // Renaming cannot cross file systems; copy instead.
        if (auto error = copy_tree(source, incoming)) throw failed(error);
    }
    if (auto error = platform::take_folder_rights(incoming)) throw failed(error);
    // A bundle without one of the version files has nothing to stamp there.
    for (const fs::path& stamped : {incoming, incoming / "Contents" / "Info.plist",
                                    incoming / "Contents" / "Resources" / "moduleinfo.json"})
        platform::set_modified_now(stamped);
    if (auto error = platform::flush_tree(incoming)) throw failed(error);
    if (auto error = platform::flush_folder(incoming.parent_path())) throw failed(error);
}

// Moves the unpacked bundle into place in a writable folder, so that the bundle's name only
// ever holds a whole bundle: the old one, or the new one written and flushed beforehand
// under its incoming name. The two are exchanged in one step where the system can; elsewhere
// the old one waits under its set-aside name for the moment between the two renames, and a
// dead process's set-aside comes back (settle_interrupted_changes). Gives the notes of
// leftovers that could not be removed.
std::vector<std::string> place_directly(const fs::path& source, const fs::path& destination) {
    const fs::path folder = destination.parent_path();
    const fs::path incoming = bundle_step_path(destination, BundleStep::incoming);
    if (auto error = platform::create_folders(folder, false)) throw CommandError(platform::os_error_text(error));
    write_incoming(source, incoming, destination);
    std::vector<std::string> left;
    const auto remove_done_with = [&](const fs::path& path) {
        if (auto error = platform::remove_tree(path)) left.push_back(path_text(path) + " is left behind: " + error_text(error));
    };
    if (!platform::entry_exists(destination)) {
        if (auto error = platform::rename_new(incoming, destination)) {
            platform::remove_tree(incoming);
            throw CommandError("cannot install " + path_text(destination) + ": " + error_text(error));
        }
    } else if (auto error = platform::exchange_entries(incoming, destination); !error) {
        platform::flush_folder(folder);
        remove_done_with(incoming);  // now the old bundle
    } else if (platform::is_not_supported(error)) {
        const fs::path aside = bundle_step_path(destination, BundleStep::previous);
        platform::remove_tree(aside);  // an earlier failure of this process
        if (auto moved = platform::rename_new(destination, aside)) {
            platform::remove_tree(incoming);
            throw CommandError("cannot replace " + path_text(destination) + ": " + error_text(moved));
        }
        if (auto placed = platform::rename_new(incoming, destination)) {
            platform::rename_new(aside, destination);
            platform::remove_tree(incoming);
            throw CommandError("cannot install " + path_text(destination) + ": " + error_text(placed));
        }
        platform::flush_folder(folder);
        remove_done_with(aside);
    } else {
        platform::remove_tree(incoming);
        throw CommandError("cannot replace " + path_text(destination) + ": " + error_text(error));
    }
    platform::flush_folder(folder);
    return left;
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
    // Other accounts granted the folder change its bundles too. A folder that does not exist
    // yet, or that this account cannot open, is changed only with administrator rights
    // (the grant or the elevated copy), which wait for nobody.
    const fs::path plugins = plugin_dirs()[install_format()];
    if (platform::is_plain_folder(plugins)) folder_lock_.lock(plugins);
}

fs::path set_aside_path(const fs::path& bundle) { return bundle_step_path(bundle, BundleStep::previous); }

namespace {

// What every install does before it has an archive: a bundle a dead process set aside comes
// back, and the install's own work folder is made.
fs::path prepare_install(const std::string& product, PluginPlace place) {
    if (!is_plain_product_id(product)) throw CommandError("no such product");

    {
        const BundleLock lock(product);
        settle_interrupted_changes(plugin_dirs(place)[install_format()]);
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
    const fs::path stage = work.path() / "stage";
    // The signed catalogue decides, not the record the page passed: the download stops at
    // the signed length (no limit for a build without a trusted root).
    const std::uint64_t ceiling = trust::require_listed_plugin(product, release);
    // An update fetches only the files that changed when everything about that fits;
    // otherwise, silently, the whole archive as for a first install (the stage is then gone
    // again, for the streamed unpack to make anew).
    const fs::path installed = plugin_dirs(place)[install_format()] /
                               utf8_path(product + std::string(plugin_format(install_format()).suffix));
    if (build_stage_from_changes(product, release, installed, stage, progress))
        return place_unpacked(product, release.version, stage, place);
    std::optional<std::error_code> streamed;
    {
        // The archive is unpacked as it arrives; the stage is used only once the checksum
        // has matched and the entries agree with the archive's central directory.
        StreamedUnpack unpacking(archive, stage, streamed_unpack_limit(std::min<std::uint64_t>(release.size, ceiling)));
        download_release(release, archive, progress, ceiling, &unpacking);
        streamed = unpacking.finish();
    }
    if (streamed && *streamed) throw unpack_failure(*streamed);
    if (!streamed) unpack_release(archive, stage);
    // Its data need never reach the disk: the flush before placing then writes the bundle alone.
    platform::remove_tree(archive);
    return place_unpacked(product, release.version, stage, place);
}

PluginPlaces plugin_places() {
    PluginPlaces places;
    places.all = plugin_dirs()[install_format()];
    places.all_writable = can_write(places.all);
    places.account = plugin_format(install_format()).account_folder();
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
    // verified, and what is placed must be exactly what the vendor published. The folder may
    // be another account's to change, so the bytes hashed are copied into the private work
    // folder in the same read, and only that copy is unpacked.
    const fs::path copy = work.path() / "release.zip";
    if (read_local_archive(archive, copy) != checksum_text(sha256))
        throw CommandError(checksum_mismatch_text(path_text(archive)));
    return install_from_archive(product, version, copy, work.path() / "stage", place);
}

std::vector<std::string> install_from_archive(const std::string& product, const std::string& version,
                                              const fs::path& archive, const fs::path& stage, PluginPlace place) {
    if (!is_plain_product_id(product)) throw CommandError("no such product");
    unpack_release(archive, stage);
    return place_unpacked(product, version, stage, place);
}

namespace {

CommandError unpack_failure(const std::error_code& error) {
    // The cause that the user can act on (a full disk) follows the usual text; an archive
    // that is unsafe or damaged reads as the usual text alone.
    if (error.category() != unpack_category())
        return CommandError("cannot unpack the download: " + platform::os_error_text(error));
    return CommandError("cannot unpack the download");
}

void unpack_release(const fs::path& archive, const fs::path& stage) {
    std::error_code error = platform::create_private_folder(stage);
    if (!error) error = unpack_archive(archive, stage);
    if (error) throw unpack_failure(error);
}

std::vector<std::string> place_unpacked(const std::string& product, const std::string& version, const fs::path& stage,
                                        PluginPlace place) {
    const PluginFormat& format = plugin_format(install_format());
    const PluginDirs dirs = plugin_dirs(place);
    const bool shared = place == PluginPlace::all_accounts || !format.account_folder();
    std::vector<std::string> notes;
    bool handled = false;

    // VST3. An AU bundle in the download is never installed on this system.
    const std::string bundle_name = product + std::string(format.suffix);
    std::error_code ec;
    fs::path source = stage / utf8_path(bundle_name);
    if (fs::exists(source, ec)) {
        handled = true;
        // A bundle that the archive gives as a link inside the stage is placed as what it
        // points to.
        if (platform::is_link(source)) source = fs::canonical(source, ec);
        const fs::path destination = dirs[install_format()] / utf8_path(bundle_name);
        // Another install or uninstall of this product, in this process or another, waits
        // here until this one has placed its bundle, and then places its own after it.
        const BundleLock lock(product);
        std::vector<std::string> left = settle_interrupted_changes(destination.parent_path());
        if (is_development_link(destination)) {
            notes.push_back(std::string(format.label) + ": a development link, left alone");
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
                // The exit waits until the new bundle is placed or its incoming copy is
                // gone, so that an orderly stop leaves nothing to settle.
                const ExitHold placing;
                for (auto& text : place_directly(source, destination)) left.push_back(std::move(text));
            } else if (shared) {
                // The elevated script runs in a process of its own, to its end, whether
                // this program is still there or not.
                place_bundle_elevated(destination, source, set_aside_path(destination));
            } else {
                throw CommandError("cannot install " + path_text(destination) + ": " +
                                   platform::os_error_text(std::make_error_code(std::errc::permission_denied)));
            }
            if (auto legacy = shared && format.older_layout ? format.older_layout->ours(product) : std::nullopt)
                remove_bundle(*legacy);
            notes.push_back(std::string(format.label) + " " + version);
            notes.insert(notes.end(), in_use.begin(), in_use.end());
        }
        // What could not be removed follows the usual notes, so that these stay as they were.
        for (auto& text : left) notes.push_back(std::move(text));
    }
    if (!handled) throw CommandError("the download has no " + product + " plug-in");
    return notes;
}

}  // namespace

}  // namespace krl
