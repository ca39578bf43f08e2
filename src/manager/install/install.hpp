// The `install` command: one release of one plug-in, downloaded, unpacked and placed.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "manager/catalogue/release.hpp"
#include "manager/network/download.hpp"

namespace krl {

// The install's own work folder under the system's temporary folder:
// "kavrel-plugins-manager-<pid>-<product>".
std::filesystem::path install_work_folder(const std::string& product);

// Where a bundle waits while its replacement is placed: a hidden name beside it that no
// plug-in host takes for a bundle.
std::filesystem::path set_aside_path(const std::filesystem::path& bundle);

// Downloads the release (reporting progress after every block), unpacks it and places the
// product's VST3 bundle into the VST3 folder, asking for administrator rights when the
// folder is not writable. Gives the notes: "VST3 <version>", or "VST3: a development link,
// left alone". Throws CommandError with the texts the page knows; the work folder is gone
// afterwards in every outcome. When a bundle was already installed and the new one cannot
// be placed, the old one is put back.
std::vector<std::string> install_plugin(const std::string& product, const Release& release,
                                        const DownloadProgress& progress);

// The steps after the download: unpacks `archive` into `stage` (a new folder) and places the
// product's bundle; the version goes into the note.
std::vector<std::string> install_from_archive(const std::string& product, const std::string& version,
                                              const std::filesystem::path& archive,
                                              const std::filesystem::path& stage);

}  // namespace krl
