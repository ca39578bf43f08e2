// What is installed of one product, looked up bundle by bundle at its paths: the plain
// reading that the one-pass InstalledScan must agree with.
#pragma once
#include <string_view>

#include "manager/catalogue/catalogue.hpp"
#include "manager/install/plugin_folders.hpp"

namespace krl::test {

// The bundle in the VST3 folder (or, when there is none, the one of the older layout in the
// VST3 root), the AU bundle and the account's own VST3 bundle, each read at its path after
// the folders' half-done changes are settled.
InstalledVersions find_installed(std::string_view product, const PluginDirs& dirs);

}  // namespace krl::test
