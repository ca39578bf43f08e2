#include "manager/install/uninstall.hpp"

#include "manager/base/command_error.hpp"
#include "manager/elevation/elevation.hpp"
#include "manager/install/install.hpp"
#include "manager/install/plugin_folders.hpp"
#include "manager/text/unicode_text.hpp"
#include "platform/platform.hpp"

namespace krl {

std::vector<std::string> uninstall_plugin(const std::string& product) {
    if (!is_plain_product_id(product)) throw CommandError("no such product");
    const BundleLock lock(product);  // an install of the product under way finishes first
    const PluginDirs dirs = plugin_dirs();
    std::vector<std::string> notes;
    if (auto legacy = legacy_vst3_bundle(product)) {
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
    // What a killed install set aside is gone too, so it cannot come back later.
    remove_set_aside_leftovers(formats[0].bundle);
    for (const auto& format : formats) {
        if (!platform::entry_exists(format.bundle)) continue;
        if (is_development_link(format.bundle)) {
            notes.push_back(std::string(format.label) + ": a development link, left alone");
            continue;
        }
        remove_bundle(format.bundle);
        notes.push_back(std::string(format.label) + " removed");
    }
    return notes;
}

}  // namespace krl
