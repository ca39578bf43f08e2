#include "manager/trust/signed_file_list.hpp"

#include "manager/base/command_error.hpp"
#include "manager/trust/file_list.hpp"
#include "manager/network/cancel.hpp"
#include "manager/trust/catalogue_trust.hpp"
#include "manager/trust/metadata_fetch.hpp"

namespace krl::trust {

std::string plugin_files_target(std::string_view product, const Release& release) {
    return "plugins/" + std::string(product) + "/" + release.version + "/" + release.platform + ".files.json";
}

std::optional<std::string> fetch_signed_file_list(const Targets& targets, std::string_view server,
                                                  std::string_view product, const Release& release) {
    if (!lists(targets, plugin_target(product, release), release)) return std::nullopt;
    const std::string path = plugin_files_target(product, release);
    const auto listed = targets.targets.find(path);
    if (listed == targets.targets.end() || listed->second.length > kMaxFileListBytes) return std::nullopt;
    const auto sha256 = listed->second.hashes.find("sha256");
    if (sha256 == listed->second.hashes.end()) return std::nullopt;
    std::string base(server);
    while (!base.empty() && base.back() == '/') base.pop_back();
    const auto slash = path.rfind('/');
    const std::string url = base + "/v1/tuf/targets/" + path.substr(0, slash + 1) + sha256->second + "." +
                            path.substr(slash + 1);
    try {
        auto bytes = http_fetch(url, listed->second.length);
        if (!bytes || !length_and_hashes_match(*bytes, listed->second.length, listed->second.hashes))
            return std::nullopt;
        return bytes;
    } catch (const TrustError&) {
        return std::nullopt;
    } catch (const CommandError&) {
        if (cancel_requested()) throw;
        return std::nullopt;
    }
}

}  // namespace krl::trust
