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

// How this copy of the manager came onto the computer, which decides how it is updated.
enum class AppInstall {
    package,       // a system package owns it (the package marker beside it; on Linux, a program
                   // under /usr outside /usr/local, where only the package puts it): its package
                   // manager updates it
    all_accounts,  // the manager's own installer put it in a shared folder (its uninstaller lies
                   // beside it), for every account
    this_account,  // the same, under the account's home folder, for this account only
    portable,      // anything else: a build tree, an unpacked copy; updated by hand
};

// The kind of the copy whose program is `program`, for an account whose home folder is
// `home`, from the files beside the program (unreadable ones count as absent). Never fails.
AppInstall app_install_of(const std::filesystem::path& program, const std::filesystem::path& home);

// The kind of the running copy (portable when the program's path cannot be told). Never fails.
AppInstall app_install();

// The kind's name in the state command: "package", "all_accounts", "this_account", "portable".
std::string_view app_install_name(AppInstall kind);

}  // namespace krl
