#include "manager/install/uninstall.hpp"

#include "manager/base/command_error.hpp"
#include "manager/elevation/elevation.hpp"
#include "manager/install/install.hpp"
#include "manager/install/plugin_folders.hpp"
#include "platform/platform.hpp"

namespace krl {

std::vector<std::string> uninstall_plugin(const std::string& product) {
    if (!is_plain_product_id(product)) throw CommandError("no such product");
    const BundleLock lock(product);  // an install of the product under way finishes first
    const PluginDirs dirs = plugin_dirs();
    std::vector<std::string> notes;
    if (auto legacy = our_legacy_vst3_bundle(product)) {
        remove_bundle(*legacy);  // whatever it is: a link there is removed as a link
        notes.push_back(std::string(kVst3Label) + " removed");
    }
    const struct {
        std::string_view label;
        std::filesystem::path bundle;
    } formats[] = {
        {kVst3Label, dirs.vst3 / (product + std::string(kVst3Suffix))},
        {kAuLabel, dirs.au / (product + std::string(kAuSuffix))},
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
        remove_bundle(format.bundle);
        notes.push_back(std::string(format.label) + " removed");
    }
    notes.insert(notes.end(), left.begin(), left.end());
    return notes;
}

}  // namespace krl
