#include "manager/trust/metadata.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <set>

#include "manager/text/hex.hpp"
#include "manager/text/json_reading.hpp"
#include "manager/trust/canonical_json.hpp"
#include "manager/trust/release_signature.hpp"

namespace krl::trust {
namespace {

using nlohmann::json;

[[noreturn]] void refuse(const std::string& detail) { throw TrustError(TrustFailure::invalid, detail); }

bool any_repeats(const json& value) {
    if (has_repeated_members(value)) return true;
    if (value.is_structured())
        for (const auto& element : value)
            if (any_repeats(element)) return true;
    return false;
}

const json& member(const json& object, std::string_view name, std::string_view where) {
    if (!object.is_object()) refuse(std::string(where) + " is not an object");
    auto it = object.find(name);
    if (it == object.end()) refuse(std::string(where) + " has no " + std::string(name));
    return *it;
}

std::uint64_t whole_number(const json& value, std::string_view what, std::uint64_t lowest) {
    if (!value.is_number_unsigned() && !value.is_number_integer()) refuse(std::string(what) + " is not a whole number");
    if (value.is_number_integer() && value.get<std::int64_t>() < 0) refuse(std::string(what) + " is negative");
    const auto number = value.get<std::uint64_t>();
    if (number < lowest) refuse(std::string(what) + " is too small");
    return number;
}

const std::string& text(const json& value, std::string_view what) {
    if (!value.is_string()) refuse(std::string(what) + " is not a text");
    return value.get_ref<const std::string&>();
}

// What every role shares: its type, spec_version, version and expiry.
void read_common(const Envelope& envelope, std::string_view role, std::uint64_t& version, std::int64_t& expires) {
    if (envelope.type != role) refuse("the file is " + envelope.type + ", not " + std::string(role));
    const std::string& format = text(member(envelope.body, "spec_version", role), "spec_version");
    if (!format.starts_with("1.")) refuse("spec_version " + format + " is not 1.x");
    version = whole_number(member(envelope.body, "version", role), "version", 1);
    const auto expiry = read_expiry(text(member(envelope.body, "expires", role), "expires"));
    if (!expiry) refuse("expires is not a UTC time");
    expires = *expiry;
}

Hashes read_hashes(const json& value, std::string_view what) {
    if (!value.is_object() || value.empty()) refuse(std::string(what) + " has no hashes");
    Hashes hashes;
    for (const auto& [name, digest] : value.items()) hashes[name] = text(digest, "a hash");
    return hashes;
}

MetaFile read_meta_file(const json& value, std::string_view what) {
    MetaFile file;
    file.version = whole_number(member(value, "version", what), "a listed version", 1);
    if (auto it = value.find("length"); it != value.end()) file.length = whole_number(*it, "a listed length", 0);
    if (auto it = value.find("hashes"); it != value.end()) file.hashes = read_hashes(*it, what);
    return file;
}

const EVP_MD* digest_named(std::string_view name) {
    if (name == "sha224") return EVP_sha224();
    if (name == "sha256") return EVP_sha256();
    if (name == "sha384") return EVP_sha384();
    if (name == "sha512") return EVP_sha512();
    return nullptr;
}

}  // namespace

TrustError::TrustError(TrustFailure kind, std::string detail)
    : CommandError(std::string(trust_failure_text(kind))), kind_(kind), detail_(std::move(detail)) {}

std::string_view trust_failure_text(TrustFailure kind) {
    switch (kind) {
    case TrustFailure::expired: return kExpiredText;
    case TrustFailure::rollback: return kRollbackText;
    case TrustFailure::unavailable: return kUnavailableText;
    case TrustFailure::invalid: break;
    }
    return kInvalidText;
}

bool length_and_hashes_match(std::string_view bytes, std::optional<std::uint64_t> length, const Hashes& hashes) {
    if (length && bytes.size() != *length) return false;
    for (const auto& [name, expected] : hashes) {
        const EVP_MD* md = digest_named(name);
        if (!md) return false;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digest_length = 0;
        if (EVP_Digest(bytes.data(), bytes.size(), digest, &digest_length, md, nullptr) != 1) return false;
        if (encode_hex({digest, digest_length}) != checksum_text(expected)) return false;
    }
    return true;
}

std::optional<std::int64_t> read_expiry(std::string_view t) {
    // YYYY-MM-DDTHH:MM:SSZ, exactly.
    if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z')
        return std::nullopt;
    auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
        int value = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (t[i] < '0' || t[i] > '9') return std::nullopt;
            value = value * 10 + (t[i] - '0');
        }
        return value;
    };
    const auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2),
               s = digits(17, 2);
    if (!y || !mo || !d || !h || !mi || !s || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 ||
        *s > 60)
        return std::nullopt;
    // Days from civil (Howard Hinnant's algorithm), so that no time-zone or locale is read.
    const int year = *y - (*mo <= 2);
    const int era = year / 400;
    const int yoe = year - era * 400;
    const int doy = (153 * (*mo + (*mo > 2 ? -3 : 9)) + 2) / 5 + *d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
    return days * 86400 + *h * 3600 + *mi * 60 + *s;
}

Envelope read_envelope(std::string_view bytes) {
    json whole;
    try {
        whole = parse_json_marking_repeats(bytes);
    } catch (const json::exception& e) {
        refuse(std::string("not JSON: ") + e.what());
    }
    if (any_repeats(whole)) refuse("an object holds a member twice");
    Envelope envelope;
    const json& signatures = member(whole, "signatures", "the file");
    if (!signatures.is_array()) refuse("signatures is not a list");
    std::set<std::string> seen;
    for (const auto& signature : signatures) {
        const std::string& keyid = text(member(signature, "keyid", "a signature"), "keyid");
        if (!seen.insert(keyid).second) refuse("two signatures carry key id " + keyid);
        envelope.signatures.emplace_back(keyid, text(member(signature, "sig", "a signature"), "sig"));
    }
    envelope.body = member(whole, "signed", "the file");
    envelope.type = text(member(envelope.body, "_type", "signed"), "_type");
    try {
        envelope.canonical = canonical_json(envelope.body);
    } catch (const std::invalid_argument& e) {
        refuse(e.what());
    }
    return envelope;
}

bool meets_threshold(const Envelope& envelope, const Root& root, std::string_view role) {
    const auto role_keys = root.roles.find(std::string(role));
    if (role_keys == root.roles.end()) return false;
    std::set<std::string> counted;
    for (const auto& [keyid, sig] : envelope.signatures) {
        const auto& ids = role_keys->second.keyids;
        if (std::find(ids.begin(), ids.end(), keyid) == ids.end() || counted.contains(keyid)) continue;
        const auto key = root.keys.find(keyid);
        if (key == root.keys.end() || !key->second.ed25519) continue;
        if (verify_update(key->second.public_key, sig, envelope.canonical)) counted.insert(keyid);
    }
    return counted.size() >= role_keys->second.threshold;
}

Root read_root(const Envelope& envelope) {
    Root root;
    read_common(envelope, "root", root.version, root.expires);
    const json& consistent = member(envelope.body, "consistent_snapshot", "root");
    if (!consistent.is_boolean()) refuse("consistent_snapshot is not true or false");
    root.consistent_snapshot = consistent.get<bool>();
    const json& keys = member(envelope.body, "keys", "root");
    if (!keys.is_object()) refuse("keys is not an object");
    for (const auto& [keyid, value] : keys.items()) {
        Key key;
        const std::string& type = text(member(value, "keytype", "a key"), "keytype");
        const std::string& scheme = text(member(value, "scheme", "a key"), "scheme");
        const json& keyval = member(value, "keyval", "a key");
        if (type == "ed25519" && scheme == "ed25519") {
            const auto bytes = decode_hex(text(member(keyval, "public", "keyval"), "public"));
            if (!bytes || bytes->size() != 32) refuse("the ed25519 key " + keyid + " is not 32 bytes");
            std::copy(bytes->begin(), bytes->end(), key.public_key.begin());
            key.ed25519 = true;
        }
        root.keys.emplace(keyid, key);
    }
    const json& roles = member(envelope.body, "roles", "root");
    for (std::string_view name : {"root", "timestamp", "snapshot", "targets"}) {
        const json& role = member(roles, name, "roles");
        RoleKeys role_keys;
        role_keys.threshold = whole_number(member(role, "threshold", name), "a threshold", 1);
        const json& ids = member(role, "keyids", name);
        if (!ids.is_array()) refuse("keyids is not a list");
        std::set<std::string> unique;
        for (const auto& id : ids) {
            const std::string& keyid = text(id, "a key id");
            if (!unique.insert(keyid).second) refuse("the role " + std::string(name) + " lists key " + keyid + " twice");
            if (!root.keys.contains(keyid)) refuse("the role " + std::string(name) + " names an unknown key");
            role_keys.keyids.push_back(keyid);
        }
        root.roles.emplace(std::string(name), std::move(role_keys));
    }
    return root;
}

Timestamp read_timestamp(const Envelope& envelope) {
    Timestamp timestamp;
    read_common(envelope, "timestamp", timestamp.version, timestamp.expires);
    const json& meta = member(envelope.body, "meta", "timestamp");
    if (!meta.is_object()) refuse("meta is not an object");
    timestamp.snapshot = read_meta_file(member(meta, "snapshot.json", "meta"), "snapshot.json");
    return timestamp;
}

Snapshot read_snapshot(const Envelope& envelope) {
    Snapshot snapshot;
    read_common(envelope, "snapshot", snapshot.version, snapshot.expires);
    const json& meta = member(envelope.body, "meta", "snapshot");
    if (!meta.is_object()) refuse("meta is not an object");
    for (const auto& [name, value] : meta.items()) snapshot.meta.emplace(name, read_meta_file(value, name));
    return snapshot;
}

Targets read_targets(const Envelope& envelope) {
    Targets targets;
    read_common(envelope, "targets", targets.version, targets.expires);
    const json& listed = member(envelope.body, "targets", "targets");
    if (!listed.is_object()) refuse("targets is not an object");
    for (const auto& [path, value] : listed.items()) {
        TargetFile file;
        file.length = whole_number(member(value, "length", path), "a target's length", 0);
        file.hashes = read_hashes(member(value, "hashes", path), path);
        targets.targets.emplace(path, std::move(file));
    }
    return targets;
}

}  // namespace krl::trust
