// The plug-in formats the manager knows, as one table: what a bundle of each is called, where
// the vendor's bundles of it live, whether an install here places it, where its presets live
// and how the `installed` object names it. The scan, uninstall, the `products` result, the
// studio's plans and the presets' places all walk this table, so that a format is added in
// one row (and its folder rules) rather than in every one of them.
#pragma once
#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace krl {

// Where an install puts a plug-in: the system's shared folder, for every account (the first
// install may need administrator rights once), or the account's own folder, which needs none
// and which only this account's hosts see.
enum class PluginPlace { all_accounts, this_account };

// The formats by their row in plugin_formats(); the last enumerator is their number.
enum PluginFormatIndex : std::size_t { kVst3Format, kAuFormat, kPluginFormatCount };

// Bundles of a format that an older layout put directly in a root shared with other vendors
// (so only those positively ours may be removed from it). Each rule never fails and may be
// called from any thread.
struct OlderLayout {
    // The root, when the layout applies (a folder named by the environment has none).
    std::optional<std::filesystem::path> (*root)();
    // The product's bundle there unless it names another vendor; nothing when none is there.
    std::optional<std::filesystem::path> (*bundle)(std::string_view product);
    // The product's bundle there only when its own files name the vendor.
    std::optional<std::filesystem::path> (*ours)(std::string_view product);
};

// One row of the table: a format's names and its rules.
struct PluginFormat {
    std::string_view label;   // as the notes to the user spell it ("VST3 removed")
    std::string_view suffix;  // a bundle's name is the product's id and this
    std::string_view member;  // the member of the `installed` object in results
    bool installable;         // whether an install on this system places bundles of it
    // The rules below never fail and may be called from any thread; each is computed afresh
    // from the environment.
    // The folder that holds the vendor's bundles of the format for a place (the shared one
    // when the account has none of its own).
    std::filesystem::path (*folder)(PluginPlace place);
    // The account's own folder of the format when it is a place apart from the shared one;
    // nothing for a format that has none, or while the environment names the folder.
    std::optional<std::filesystem::path> (*account_folder)();
    // The folder below the home folder where plug-ins of the format keep their presets,
    // each vendor in a folder of its own; null for a format whose presets lie elsewhere.
    std::filesystem::path (*presets_root)(const std::filesystem::path& home);
    const OlderLayout* older_layout;  // null when the format never had one
};

// Every format, in the order notes list them (VST3 first). Never fails; any thread.
const std::array<PluginFormat, kPluginFormatCount>& plugin_formats();

// The format's row. Never fails; any thread.
inline const PluginFormat& plugin_format(PluginFormatIndex format) { return plugin_formats()[format]; }

// The format whose bundle an install places and a studio's manifest versions: the first
// installable one (VST3). A download's bundles of other formats are not installed. Never
// fails; any thread.
PluginFormatIndex install_format();

// The formats in the byte order of their member names, the order the `installed` object
// writes them in. Never fails; any thread.
const std::array<PluginFormatIndex, kPluginFormatCount>& plugin_formats_by_member();

}  // namespace krl
