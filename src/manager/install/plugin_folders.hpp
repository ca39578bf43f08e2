// Where the vendor's plug-ins live and which version of a plug-in is installed there. Every
// folder is computed afresh from the environment on each use.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace krl {

// Format labels as the notes to the user spell them.
inline constexpr std::string_view kVst3Label = "VST3";
inline constexpr std::string_view kAuLabel = "AU";
inline constexpr std::string_view kVst3Suffix = ".vst3";
inline constexpr std::string_view kAuSuffix = ".component";
// What `installed_version` gives for a development link.
inline constexpr std::string_view kDevelopmentVersion = "dev";

struct PluginDirs {
    std::filesystem::path vst3;
    std::filesystem::path au;
};

// Where an install puts a plug-in: the system's shared VST3 folder, for every account (the
// first install may need administrator rights once), or the account's own VST3 folder, which
// needs none and which only this account's hosts see.
enum class PluginPlace { all_accounts, this_account };

// The place's name in commands, results and the machine policy: "all" or "account".
std::string_view plugin_place_name(PluginPlace place);

// KRL_VST3_ROOT unchanged, else the system's VST3 folder.
std::filesystem::path vst3_root();
// The VST3 folder (KRL_VST3_DIR, else the root plus "Kavrel Audio") and the AU folder
// (KRL_AU_DIR, else the VST3 folder). For this_account the VST3 folder is the account's
// (account_vst3_dir) unless KRL_VST3_DIR names one, which then serves both places.
PluginDirs plugin_dirs(PluginPlace place = PluginPlace::all_accounts);

// The vendor's folder in the account's own VST3 folder ("Kavrel Audio" under
// system_rules::account_vst3_root), when it is a place of its own: not while KRL_VST3_DIR is
// set, not when the system names no such folder, not when it is the shared folder itself.
std::optional<std::filesystem::path> account_vst3_dir();
// True while KRL_VST3_DIR names the VST3 folder: no legacy location, no account-rights step.
bool vst3_dir_is_set();

// The product's bundle of the older layout directly in the VST3 root, when KRL_VST3_DIR is
// not set and an entry of any kind (a link included) is there, unless its
// Contents/Resources/moduleinfo.json names another vendor (names_another_vendor).
std::optional<std::filesystem::path> legacy_vst3_bundle(std::string_view product);

// True when the text of a moduleinfo.json has a "Vendor" key (any case) whose value does
// not begin with Kavrel (any case); false when it names Kavrel or names no vendor.
bool names_another_vendor(std::string_view moduleinfo);

// True when the entry at the path, not followed, is a development link.
bool is_development_link(const std::filesystem::path& path);

// The version of the bundle at the path: "dev" for a development link, else
// CFBundleShortVersionString of Contents/Info.plist (XML or binary) when that file reads as
// a property list, else the "Version" found in Contents/Resources/moduleinfo.json; nothing
// when none gives one. Never fails.
std::optional<std::string> installed_version(const std::filesystem::path& bundle);

// The version the files of a bundle name (the bundle is known not to be a link): the
// steps of installed_version after the link test.
std::optional<std::string> bundle_version(const std::filesystem::path& bundle);

// The version text that moduleinfo.json names: the text between the first pair of double
// quotes after the first "Version" (quotes included in the match) and before the next one.
// Deliberately not a JSON parse: it reads the files the vendor's tools write, whatever
// their spacing.
std::optional<std::string> scan_moduleinfo_version(std::string_view text);

// True when the id can name a bundle: a single plain file name (not empty, ".", "..", no
// "/", "\\", ":" or NUL) short enough for every name built from it.
bool is_plain_product_id(std::string_view product);

}  // namespace krl
