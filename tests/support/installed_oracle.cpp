#include "support/installed_oracle.hpp"

#include <string>

#include "manager/text/unicode_text.hpp"

namespace krl::test {

InstalledVersions find_installed(std::string_view product, const PluginDirs& dirs) {
    const std::string id(product);
    InstalledVersions installed;
    // A change that a killed program left half done is finished or undone first, so that
    // what is reported is what a host would load.
    settle_interrupted_changes(dirs.vst3);
    installed.vst3 = installed_version(dirs.vst3 / utf8_path(id + std::string(kVst3Suffix)));
    if (!installed.vst3) {
        if (auto legacy = legacy_vst3_bundle(id)) installed.vst3 = installed_version(*legacy);
    }
    installed.au = installed_version(dirs.au / utf8_path(id + std::string(kAuSuffix)));
    if (auto mine = account_vst3_dir()) {
        settle_interrupted_changes(*mine);
        installed.vst3_account = installed_version(*mine / utf8_path(id + std::string(kVst3Suffix)));
    }
    return installed;
}

}  // namespace krl::test
