// The manager's own releases: the newest one for this platform that the vendor's server
// offers (ordered by is_newer_version, version_order.hpp), and whether this copy can replace
// itself.
#pragma once
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "manager/base/release.hpp"

namespace krl {

// Asks the server (GET /v1/app, no token) for the manager's releases and gives the one of
// this platform with the highest version (the first of equal ones) when it is newer than
// this program. Unreadable releases and other platforms are passed over. Throws the
// server client's CommandError when the request fails.
std::optional<Release> fetch_newest_app_release();

// The newest release of this platform in a releases document, newer than `running`.
std::optional<Release> newest_app_release(const nlohmann::json& document, std::string_view running);

// Of readable releases of this platform in the server's order, the one with the highest
// version (the first of equal ones) when it is newer than `running`.
std::optional<Release> newest_of(std::vector<Release> releases, std::string_view running);

// The release with its members in their fixed order: version, platform, url, sha256,
// size, notes, created, signature.
nlohmann::ordered_json app_release_to_json(const Release& release);

// The file a system package (the MSI on Windows) puts beside the programs. A copy that a
// package database owns is updated through that package, never by replacing its own files,
// even when the manager's own uninstaller lies beside it too (left by the setup program
// that was installed into the same folder before or after the package).
inline constexpr std::string_view kPackageMarkerName = "installed-by-package";

// The running program's path when the manager's uninstaller lies beside it (it was put in
// place by the installer and can replace itself) and no package marker does, otherwise
// nothing. Never fails: a path whose metadata cannot be read counts as absent.
std::optional<std::filesystem::path> own_installer_path();

}  // namespace krl
