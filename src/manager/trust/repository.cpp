#include "manager/trust/repository.hpp"

#include <openssl/evp.h>

#include "manager/text/hex.hpp"
#include "manager/trust/canonical_json.hpp"

namespace krl::trust {
namespace {

using nlohmann::json;

const std::vector<std::string> kRoles = {"root", "timestamp", "snapshot", "targets"};

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return encode_hex({digest, length});
}

}  // namespace

json key_object(const UpdateKey& public_key) {
    return {{"keytype", "ed25519"}, {"scheme", "ed25519"}, {"keyval", {{"public", encode_hex(public_key)}}}};
}

std::string key_id(const UpdateKey& public_key) { return sha256_hex(canonical_json(key_object(public_key))); }

std::string expiry_text(std::int64_t seconds) {
    std::int64_t days = seconds / 86400, rest = seconds % 86400;
    if (rest < 0) rest += 86400, --days;
    // Civil from days (Howard Hinnant's algorithm).
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
    char out[32];
    std::snprintf(out, sizeof out, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(y), m, d,
                  static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                  static_cast<long long>(rest % 60));
    return out;
}

Repository::Repository(std::int64_t now, std::int64_t lifetime, int root_keys) {
    std::map<std::string, std::vector<UpdateKeyPair>> keys;
    for (const auto& name : kRoles)
        for (int i = 0; i < (name == "root" ? root_keys : 1); ++i) keys[name].push_back(generate_update_key_pair());
    signed_.clear();
    *this = Repository(now, lifetime, keys, static_cast<std::uint64_t>(root_keys));
}

Repository::Repository(std::int64_t now, std::int64_t lifetime,
                       const std::map<std::string, std::vector<UpdateKeyPair>>& keys, std::uint64_t root_threshold) {
    const std::string expires = expiry_text(now + lifetime);
    signed_["root"] = {{"_type", "root"}, {"spec_version", "1.0.31"}, {"version", 1}, {"expires", expires},
                       {"consistent_snapshot", true}, {"keys", json::object()}, {"roles", json::object()}};
    for (const auto& name : kRoles) signed_["root"]["roles"][name] = {{"keyids", json::array()}, {"threshold", 1}};
    signed_["root"]["roles"]["root"]["threshold"] = root_threshold;
    signed_["timestamp"] = {{"_type", "timestamp"}, {"spec_version", "1.0.31"}, {"version", 1},
                            {"expires", expires}, {"meta", {{"snapshot.json", {{"version", 1}}}}}};
    signed_["snapshot"] = {{"_type", "snapshot"}, {"spec_version", "1.0.31"}, {"version", 1},
                           {"expires", expires}, {"meta", {{"targets.json", {{"version", 1}}}}}};
    signed_["targets"] = {{"_type", "targets"}, {"spec_version", "1.0.31"}, {"version", 1},
                          {"expires", expires}, {"targets", json::object()}};
    for (const auto& [name, pairs] : keys)
        for (const auto& pair : pairs) add_key(name, pair);
    publish({"targets", "snapshot", "timestamp", "root"});
}

void Repository::add_key(const std::string& role, const UpdateKeyPair& key, bool sign) {
    const std::string id = key_id(key.public_key);
    json& root = signed_["root"];
    root["keys"][id] = key_object(key.public_key);
    json& ids = root["roles"][role]["keyids"];
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    if (sign) signers_[role][id] = key;
}

void Repository::rotate_keys(const std::string& role) {
    json& root = signed_["root"];
    root["roles"][role]["keyids"] = json::array();
    signers_[role].clear();
    const auto threshold = root["roles"][role]["threshold"].get<std::uint64_t>();
    for (std::uint64_t i = 0; i < threshold; ++i) add_key(role, generate_update_key_pair());
}

void Repository::add_target(const std::string& path, const std::string& bytes) {
    signed_["targets"]["targets"][path] = {{"length", bytes.size()}, {"hashes", {{"sha256", sha256_hex(bytes)}}}};
    targets_[path] = bytes;
}

void Repository::add_target_digest(const std::string& path, std::uint64_t length, const std::string& sha256) {
    signed_["targets"]["targets"][path] = {{"length", length}, {"hashes", {{"sha256", sha256}}}};
}

void Repository::publish(const std::vector<std::string>& roles, bool bump) {
    for (const auto& name : roles) {
        json& body = signed_[name];
        auto& versions = published_[name];
        if (bump && !versions.empty()) body["version"] = body["version"].get<std::uint64_t>() + 1;
        const std::string canonical = canonical_json(body);
        json signatures = json::array();
        for (const auto& [id, pair] : signers_[name])
            signatures.push_back({{"keyid", id}, {"sig", sign_update(pair.private_key, canonical)}});
        const std::string bytes = json{{"signatures", signatures}, {"signed", body}}.dump(1);
        versions.push_back(bytes);
        json file = {{"version", body["version"]}};
        if (with_hashes) {
            file["length"] = bytes.size();
            file["hashes"] = {{"sha256", sha256_hex(bytes)}};
        }
        if (name != "root" && name != "timestamp" && name != "snapshot") signed_["snapshot"]["meta"][name + ".json"] = file;
        if (name == "snapshot") signed_["timestamp"]["meta"]["snapshot.json"] = file;
    }
}

std::optional<std::string> Repository::fetch(const std::string& name) {
    // "N.role.json" or "timestamp.json".
    if (!name.ends_with(".json")) return std::nullopt;
    const std::string stem = name.substr(0, name.size() - 5);
    const auto dot = stem.find('.');
    std::string role = stem;
    std::uint64_t version = 0;
    if (dot != std::string::npos && stem.find_first_not_of("0123456789") == dot && dot > 0) {
        version = std::stoull(stem.substr(0, dot));
        role = stem.substr(dot + 1);
    }
    requests.emplace_back(role, version);
    const auto it = published_.find(role);
    if (it == published_.end() || it->second.empty()) return std::nullopt;
    if (version == 0) return role == "root" ? std::nullopt : std::optional(it->second.back());
    if (version > it->second.size()) return std::nullopt;
    return it->second[version - 1];
}

std::optional<std::string> Repository::target(const std::string& path) const {
    const auto it = targets_.find(path);
    if (it == targets_.end()) return std::nullopt;
    return it->second;
}

}  // namespace krl::trust
