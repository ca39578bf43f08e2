// The `uninstall` command: a plug-in's bundles removed from this computer.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "manager/install/plugin_folders.hpp"

namespace krl {

// Removes the product's bundles of older layouts (VST3's, in the VST3 root) that are
// positively ours (our_legacy_vst3_bundle), then its bundle in each format's folder, formats
// in the order of plugin_formats (VST3, AU); development links in the plug-in folders stay.
// Gives the notes in the order of discovery ("VST3 removed", "VST3: a development link, left
// alone", "AU removed", ...), empty when nothing was there, then "<path> is left behind: <error>" for each
// leftover that could not be removed. A bundle leaves its name in one step before its
// files are deleted, so a host never finds half of one; a later run deletes what a killed
// one left. Throws CommandError ("no such product" for an id that cannot name a bundle;
// the texts of remove_bundle). Any thread.
// With a place, only that place's copy goes: all_accounts the shared folders' bundles as
// above, this_account the bundles in the account's own folders (the VST3 one; these never
// need administrator rights). Without one, every copy goes, the account's last.
std::vector<std::string> uninstall_plugin(const std::string& product,
                                          std::optional<PluginPlace> place = std::nullopt);

}  // namespace krl
