#include "manager/install/plugin_formats.hpp"

#include <algorithm>

#include "manager/base/settings.hpp"
#include "manager/install/plugin_folders.hpp"
#include "manager/system/system_rules.hpp"

namespace krl {
namespace {

// KRL_VST3_DIR, else the account's own folder for this_account (when it has one), else the
// vendor's folder in the system's VST3 root.
std::filesystem::path vst3_folder(PluginPlace place) {
    if (auto dir = env_path("KRL_VST3_DIR")) return *dir;
    if (auto mine = place == PluginPlace::this_account ? account_vst3_dir() : std::nullopt) return *mine;
    return vst3_root() / kPluginVendorFolder;
}

// AU bundles share the VST3 folder unless KRL_AU_DIR names one of their own.
std::filesystem::path au_folder(PluginPlace place) {
    if (auto dir = env_path("KRL_AU_DIR")) return *dir;
    return vst3_folder(place);
}

std::optional<std::filesystem::path> no_account_folder() { return std::nullopt; }

std::optional<std::filesystem::path> vst3_older_layout_root() {
    if (vst3_dir_is_set()) return std::nullopt;
    return vst3_root();
}

constexpr OlderLayout kVst3OlderLayout = {vst3_older_layout_root, legacy_vst3_bundle, our_legacy_vst3_bundle};

// AU is a format of a system this program does not run on: its bundles are reported and
// removed where they are found, never installed.
const std::array<PluginFormat, kPluginFormatCount> kFormats = {{
    {"VST3", ".vst3", "vst3", true, vst3_folder, account_vst3_dir, system_rules::vst3_presets_root, &kVst3OlderLayout},
    {"AU", ".component", "au", false, au_folder, no_account_folder, nullptr, nullptr},
}};

}  // namespace

const std::array<PluginFormat, kPluginFormatCount>& plugin_formats() { return kFormats; }

PluginFormatIndex install_format() {
    static const auto first = [] {
        const auto it =
            std::find_if(kFormats.begin(), kFormats.end(), [](const PluginFormat& f) { return f.installable; });
        return static_cast<PluginFormatIndex>(it - kFormats.begin());
    }();
    return first;
}

const std::array<PluginFormatIndex, kPluginFormatCount>& plugin_formats_by_member() {
    static const auto order = [] {
        std::array<PluginFormatIndex, kPluginFormatCount> sorted;
        for (std::size_t i = 0; i < sorted.size(); ++i) sorted[i] = static_cast<PluginFormatIndex>(i);
        // std::string_view compares its chars as unsigned bytes.
        std::sort(sorted.begin(), sorted.end(),
                  [](PluginFormatIndex a, PluginFormatIndex b) { return kFormats[a].member < kFormats[b].member; });
        return sorted;
    }();
    return order;
}

}  // namespace krl
