#include "manager/trust/catalogue_trust.hpp"

#include <cctype>
#include <chrono>

#include "manager/base/command_error.hpp"
#include "manager/base/settings.hpp"
#include "manager/system/system_settings.hpp"
#include "manager/text/hex.hpp"
#include "manager/trust/metadata_fetch.hpp"
#include "platform/platform.hpp"

namespace krl::trust {
namespace {

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string address_without_slashes(std::string_view server) {
    while (!server.empty() && server.back() == '/') server.remove_suffix(1);
    return std::string(server);
}

}  // namespace

std::filesystem::path trust_folder(std::string_view server) {
    std::string name;
    for (char c : address_without_slashes(server))
        name += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') ? c : '_';
    return session_file().parent_path() / "trust" / name;
}

std::string plugin_target(std::string_view product, const Release& release) {
    return "plugins/" + std::string(product) + "/" + release.version + "/" + release.platform + ".zip";
}

std::string app_target(const Release& release) { return "app/" + release.version + "/" + release.platform; }

bool lists(const Targets& targets, const std::string& path, const Release& release) {
    const auto it = targets.targets.find(path);
    if (it == targets.targets.end() || it->second.length != release.size) return false;
    const auto sha256 = it->second.hashes.find("sha256");
    return sha256 != it->second.hashes.end() && checksum_text(sha256->second) == checksum_text(release.sha256);
}

Targets refresh_targets(std::string_view server, std::string_view root, std::uint64_t* requests) {
    TrustedState state(trust_folder(server), root);
    try {
        state.refresh(http_metadata_fetch(address_without_slashes(server) + "/v1/tuf", requests), now_seconds());
    } catch (const TrustError& e) {
        if (e.kind() == TrustFailure::unavailable && e.detail() == "the server has no timestamp.json")
            throw CommandError(std::string(kUnsignedServerText));
        throw;
    }
    return *state.targets();
}

std::optional<Targets> catalogue_targets(std::optional<std::string_view> root) {
    if (!root) return std::nullopt;
    return refresh_targets(server_url(), *root);
}

std::uint64_t require_listed_plugin(std::string_view product, const Release& release) {
    const auto targets = catalogue_targets();
    if (!targets) return UINT64_MAX;
    if (release.platform != platform::platform_name() || !lists(*targets, plugin_target(product, release), release))
        throw CommandError(std::string(kNotListedText));
    return release.size;
}

std::uint64_t require_listed_app(const Release& release) {
    const auto targets = catalogue_targets();
    if (!targets) return UINT64_MAX;
    if (!lists(*targets, app_target(release), release)) throw CommandError(std::string(kNotListedText));
    return release.size;
}

}  // namespace krl::trust
