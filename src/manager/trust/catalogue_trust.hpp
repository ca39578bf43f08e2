// What the signed catalogue says about the vendor's releases: refreshed against the
// server the session uses, kept per server in the account's own folder, and asked by
// `products` (the `trusted` mark), `install` and the self-update.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "manager/base/release.hpp"
#include "manager/trust/trusted_state.hpp"

namespace krl::trust {

inline constexpr std::string_view kNotListedText = "the signed catalogue does not list this release";
inline constexpr std::string_view kUnsignedServerText = "the server does not sign its catalogue: nothing can be installed";

// The root this build trusts (the build setting KRL_TRUSTED_ROOT), or nothing for a build
// without one, which behaves as before the signed catalogue: no metadata is fetched and
// nothing is marked. Any thread.
std::optional<std::string_view> built_in_root();

// The folder that keeps the trusted metadata of one server: "trust" and a name made of
// the server's address beside the session file, so that two servers never share versions.
std::filesystem::path trust_folder(std::string_view server);

// The target path of a plug-in release and of a manager release.
std::string plugin_target(std::string_view product, const Release& release);
std::string app_target(const Release& release);

// True when the targets list `path` with the release's length and SHA-256 (either case).
bool lists(const Targets& targets, const std::string& path, const Release& release);

// Refreshes the metadata of `server` (its /v1/tuf/ folder) from `root`, keeping it in
// trust_folder(server). Throws CommandError: kUnsignedServerText when the server has no
// timestamp there, the TrustError texts of metadata.hpp otherwise. `requests` counts the
// requests made. The blocking worker of a command calls it.
Targets refresh_targets(std::string_view server, std::string_view root, std::uint64_t* requests = nullptr);

// For `products`: the verified targets of the session's server from `root`, or nothing
// when there is no root (a build without one). Throws as refresh_targets.
std::optional<Targets> catalogue_targets(std::optional<std::string_view> root = built_in_root());

// For `install`: nothing to check (UINT64_MAX) without a trusted root; else the signed
// length of the release, after refreshing and checking that the targets list it with the
// same version, length and SHA-256 for this product and this system. Throws
// kNotListedText, or as refresh_targets. The install's worker calls it.
std::uint64_t require_listed_plugin(std::string_view product, const Release& release);

// The same for a manager release (target app/<version>/<platform>).
std::uint64_t require_listed_app(const Release& release);

}  // namespace krl::trust
