#include "support/installed_oracle.hpp"

#include <string>

#include "manager/text/unicode_text.hpp"

namespace krl::test {

InstalledVersions find_installed(std::string_view product, const PluginDirs& dirs) {
    const std::string id(product);
    InstalledVersions installed;
    // A change that a killed program left half done is finished or undone first, so that
    // what is reported is what a host would load.
    for (const auto& folder : dirs.distinct()) settle_interrupted_changes(folder);
    for (std::size_t i = 0; i < kPluginFormatCount; ++i) {
        const PluginFormat& format = plugin_formats()[i];
        const std::string name = id + std::string(format.suffix);
        FormatVersions& versions = installed.formats[i];
        versions.all = installed_version(dirs.folders[i] / utf8_path(name));
        if (!versions.all && format.older_layout) {
            if (auto legacy = format.older_layout->bundle(id)) versions.all = installed_version(*legacy);
        }
        if (auto mine = format.account_folder()) {
            settle_interrupted_changes(*mine);
            versions.account = installed_version(*mine / utf8_path(name));
        }
    }
    return installed;
}

}  // namespace krl::test
