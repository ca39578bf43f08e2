#include "manager/install/uninstall.hpp"

#include <utility>

#include "manager/base/command_error.hpp"
#include "manager/elevation/elevation.hpp"
#include "manager/install/bundle_removal.hpp"
#include "manager/install/install.hpp"
#include "manager/install/plugin_folders.hpp"
#include "manager/install/plugin_formats.hpp"
#include "manager/install/plugin_in_use.hpp"
#include "manager/text/unicode_text.hpp"
#include "platform/platform.hpp"

namespace krl {
namespace {

// The bundles in the shared folders: every format's bundle of an older layout that is
// positively ours, then each format's bundle in its folder; development links stay.
void remove_shared_copies(const std::string& product, std::vector<std::string>& notes) {
    const PluginDirs dirs = plugin_dirs();
    for (const PluginFormat& format : plugin_formats()) {
        if (!format.older_layout) continue;
        if (auto legacy = format.older_layout->ours(product)) {
            remove_bundle(*legacy);  // whatever it is: a link there is removed as a link
            notes.push_back(std::string(format.label) + " removed");
        }
    }
    // What a killed install or uninstall left unfinished is settled first: a bundle it set
    // aside comes back and is then removed with the rest, so it cannot come back later.
    std::vector<std::string> left;
    for (const auto& folder : dirs.distinct())
        for (auto& text : settle_interrupted_changes(folder)) left.push_back(std::move(text));
    for (std::size_t i = 0; i < kPluginFormatCount; ++i) {
        const PluginFormat& format = plugin_formats()[i];
        const auto bundle = dirs.folders[i] / utf8_path(product + std::string(format.suffix));
        if (!platform::entry_exists(bundle)) continue;
        if (is_development_link(bundle)) {
            notes.push_back(std::string(format.label) + ": a development link, left alone");
            continue;
        }
        const auto in_use = in_use_warnings(bundle, BundleChange::removal);
        remove_bundle(bundle);
        notes.push_back(std::string(format.label) + " removed");
        notes.insert(notes.end(), in_use.begin(), in_use.end());
    }
    notes.insert(notes.end(), left.begin(), left.end());
}

// The format's bundle in the account's own folder of it, removed with the account's own rights.
void remove_account_copy(const PluginFormat& format, const std::filesystem::path& folder, const std::string& product,
                         std::vector<std::string>& notes) {
    const auto bundle = folder / utf8_path(product + std::string(format.suffix));
    const auto left = settle_interrupted_changes(folder);
    if (platform::entry_exists(bundle)) {
        if (is_development_link(bundle)) {
            notes.push_back(std::string(format.label) + ": a development link, left alone");
        } else {
            const auto in_use = in_use_warnings(bundle, BundleChange::removal);
            remove_bundle_directly(bundle);  // the account's own folder: never with administrator rights
            notes.push_back(std::string(format.label) + " removed");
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
    // The formats that have a folder of the account's own here; without any, "this account"
    // is the shared folders.
    std::vector<std::pair<const PluginFormat*, std::filesystem::path>> own;
    for (const PluginFormat& format : plugin_formats())
        if (auto mine = format.account_folder()) own.emplace_back(&format, *mine);
    if (place != PluginPlace::this_account || own.empty()) remove_shared_copies(product, notes);
    if (place != PluginPlace::all_accounts)
        for (const auto& [format, folder] : own) remove_account_copy(*format, folder, product, notes);
    return notes;
}

}  // namespace krl
