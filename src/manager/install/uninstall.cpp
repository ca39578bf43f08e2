#include "manager/install/uninstall.hpp"

#include "manager/base/command_error.hpp"
#include "manager/elevation/elevation.hpp"
#include "manager/install/bundle_removal.hpp"
#include "manager/install/install.hpp"
#include "manager/install/plugin_folders.hpp"
#include "manager/install/plugin_in_use.hpp"
#include "manager/text/unicode_text.hpp"
#include "platform/platform.hpp"

namespace krl {
namespace {

// The bundles in the shared folders: the older layout's in the VST3 root, then the VST3 and
// the AU bundle; development links stay.
void remove_shared_copies(const std::string& product, std::vector<std::string>& notes) {
    const PluginDirs dirs = plugin_dirs();
    if (auto legacy = our_legacy_vst3_bundle(product)) {
        remove_bundle(*legacy);  // whatever it is: a link there is removed as a link
        notes.push_back(std::string(kVst3Label) + " removed");
    }
    const struct {
        std::string_view label;
        std::filesystem::path bundle;
    } formats[] = {
        {kVst3Label, dirs.vst3 / utf8_path(product + std::string(kVst3Suffix))},
        {kAuLabel, dirs.au / utf8_path(product + std::string(kAuSuffix))},
    };
    // What a killed install or uninstall left unfinished is settled first: a bundle it set
    // aside comes back and is then removed with the rest, so it cannot come back later.
    const auto left = settle_interrupted_changes(dirs.vst3);
    for (const auto& format : formats) {
        if (!platform::entry_exists(format.bundle)) continue;
        if (is_development_link(format.bundle)) {
            notes.push_back(std::string(format.label) + ": a development link, left alone");
            continue;
        }
        const auto in_use = in_use_warnings(format.bundle, BundleChange::removal);
        remove_bundle(format.bundle);
        notes.push_back(std::string(format.label) + " removed");
        notes.insert(notes.end(), in_use.begin(), in_use.end());
    }
    notes.insert(notes.end(), left.begin(), left.end());
}

// The bundle in the account's own VST3 folder, removed with the account's own rights.
void remove_account_copy(const std::filesystem::path& folder, const std::string& product,
                         std::vector<std::string>& notes) {
    const auto bundle = folder / utf8_path(product + std::string(kVst3Suffix));
    const auto left = settle_interrupted_changes(folder);
    if (platform::entry_exists(bundle)) {
        if (is_development_link(bundle)) {
            notes.push_back(std::string(kVst3Label) + ": a development link, left alone");
        } else {
            const auto in_use = in_use_warnings(bundle, BundleChange::removal);
            remove_bundle_directly(bundle);  // the account's own folder: never with administrator rights
            notes.push_back(std::string(kVst3Label) + " removed");
            notes.insert(notes.end(), in_use.begin(), in_use.end());
        }
    }
    notes.insert(notes.end(), left.begin(), left.end());
}

}  // namespace

std::vector<std::string> uninstall_plugin(const std::string& product, std::optional<PluginPlace> place) {
    if (!is_plain_product_id(product)) throw CommandError("no such product");
    const BundleLock lock(product);  // an install of the product under way finishes first
    std::vector<std::string> notes;
    const auto mine = account_vst3_dir();
    if (place != PluginPlace::this_account || !mine) remove_shared_copies(product, notes);
    if (mine && place != PluginPlace::all_accounts) remove_account_copy(*mine, product, notes);
    return notes;
}

}  // namespace krl
