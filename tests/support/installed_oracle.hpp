// What is installed of one product, looked up bundle by bundle at its paths: the plain
// reading that the one-pass InstalledScan must agree with.
#pragma once
#include <string_view>

#include "manager/catalogue/catalogue.hpp"
#include "manager/install/plugin_folders.hpp"

namespace krl::test {

// For every format, the bundle in its folder (or, when there is none, the one of its older
// layout) and the one in the account's own folder of the format, each read at its path after
// the folders' half-done changes are settled.
InstalledVersions find_installed(std::string_view product, const PluginDirs& dirs);

}  // namespace krl::test
