// Where the vendor's plug-ins live and which version of a plug-in is installed there. Every
// folder is computed afresh from the environment on each use.
#pragma once
#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/install/plugin_formats.hpp"

namespace krl {

// The vendor's folder in each root of plug-ins.
inline constexpr std::string_view kPluginVendorFolder = "Kavrel Audio";
// What `installed_version` gives for a development link.
inline constexpr std::string_view kDevelopmentVersion = "dev";

// The folder of every format (plugin_formats) for one place, by format.
struct PluginDirs {
    std::array<std::filesystem::path, kPluginFormatCount> folders;
    const std::filesystem::path& operator[](PluginFormatIndex format) const { return folders[format]; }
    std::filesystem::path& operator[](PluginFormatIndex format) { return folders[format]; }
    // The folders, each once (formats may share one), in the order of the formats.
    std::vector<std::filesystem::path> distinct() const {
        std::vector<std::filesystem::path> once;
        for (const auto& folder : folders)
            if (std::find(once.begin(), once.end(), folder) == once.end()) once.push_back(folder);
        return once;
    }
};

// The place's name in commands, results and the machine policy: "all" or "account".
std::string_view plugin_place_name(PluginPlace place);

// KRL_VST3_ROOT unchanged, else the system's VST3 folder.
std::filesystem::path vst3_root();
// Each format's folder for the place (PluginFormat::folder): the VST3 folder (KRL_VST3_DIR,
// else the root plus "Kavrel Audio") and the AU folder (KRL_AU_DIR, else the VST3 folder).
// For this_account the VST3 folder is the account's (account_vst3_dir) unless KRL_VST3_DIR
// names one, which then serves both places.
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

// The product's bundle of the older layout in the VST3 root (legacy_vst3_bundle) when it is
// positively the vendor's: its Contents/Resources/moduleinfo.json (read through a link at the
// bundle's name, never through a link at the file's) names Kavrel (names_our_vendor). The
// root is shared by every vendor, and older plug-ins often carry no moduleinfo.json: what
// is removed from it must be known to be ours. Never fails. Any thread.
std::optional<std::filesystem::path> our_legacy_vst3_bundle(std::string_view product);

// True when the text of a moduleinfo.json has a "Vendor" key (any case) whose value begins
// with Kavrel (any case).
bool names_our_vendor(std::string_view moduleinfo);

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

// True for what a program left behind when it was ended before it could clear up (killed,
// or the computer lost power): a name made of `prefix`, a process id, then nothing or
// `separator` and more, whose process no longer runs (a process of another account counts
// as running). This process's own names are not leftovers: other work of it may be under
// way. Any thread.
bool left_by_dead_process(std::string_view name, std::string_view prefix, char separator);

// The names a bundle passes through while it is changed, beside it in its folder. Each is
// hidden (a leading dot) and ends in the process id, so that no plug-in host takes it for
// a bundle and recovery knows whose it is:
// - incoming ".<bundle>.incoming-<pid>": a new bundle being written, never a whole one
//   until it takes the bundle's name (after the exchange it holds the old one, also done with);
// - previous ".<bundle>.previous-<pid>": the whole old bundle, moved aside where the
//   system cannot exchange two folders in one step;
// - removing ".<bundle>.removing-<pid>": a bundle being uninstalled, taken off its name
//   in one step before its files are deleted.
enum class BundleStep { incoming, previous, removing };
std::filesystem::path bundle_step_path(const std::filesystem::path& bundle, BundleStep step);

// Completes or rolls back, in a plug-in folder, what programs that no longer run left
// unfinished (names of BundleStep): a bundle set aside comes back when nothing stands at
// its name and goes otherwise (what stands there was placed whole after it); a bundle
// being written or being removed goes; so do the write test's files of such programs.
// Gives, for each leftover that could not be removed or put back, "<path> is left behind:
// <error>"; a folder that cannot be listed gives nothing. Call it before reading what is
// installed, with the folder's lock held (FolderLock) by callers that change bundles. Any
// thread.
std::vector<std::string> settle_interrupted_changes(const std::filesystem::path& folder);

// True when the id can name a bundle: a single plain file name (not empty, ".", "..", no
// "/", "\\", ":" or NUL) short enough for every name built from it.
bool is_plain_product_id(std::string_view product);

}  // namespace krl
