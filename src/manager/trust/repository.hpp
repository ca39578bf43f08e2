// The publishing side of the signed catalogue: a repository of the four top-level roles
// that signs and keeps every version it publishes. The development server serves one made
// from its catalogue, and the tests build hostile and ordinary ones with it in process.
#pragma once
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "manager/trust/release_signature.hpp"

namespace krl::trust {

// The TUF key object of an Ed25519 public key and its key id (SHA-256 of the key object's
// canonical JSON, as 64 lower-case hex digits). Pure; any thread.
nlohmann::json key_object(const UpdateKey& public_key);
std::string key_id(const UpdateKey& public_key);

// "YYYY-MM-DDTHH:MM:SSZ" for seconds since 1970 UTC. Pure; any thread.
std::string expiry_text(std::int64_t seconds);

// A repository in memory. Not thread-safe: one owner (the server guards it with a lock).
class Repository {
public:
    // A new repository whose roles each have one fresh key (root: `root_keys` of them, with
    // that threshold), expiring `lifetime` seconds after `now`, everything published once
    // (version 1 of each role). Throws CommandError when keys cannot be made.
    Repository(std::int64_t now, std::int64_t lifetime = 30 * 86400, int root_keys = 1);
    // The same with the given keys per role instead of fresh ones (the development keys).
    Repository(std::int64_t now, std::int64_t lifetime, const std::map<std::string, std::vector<UpdateKeyPair>>& keys,
               std::uint64_t root_threshold);

    // The current unpublished content of a role (its `signed` object): edit, then publish.
    nlohmann::json& role(const std::string& name) { return signed_[name]; }
    // The signers of a role, by key id. Removing one makes the next publication short of it.
    std::map<std::string, UpdateKeyPair>& signers(const std::string& name) { return signers_[name]; }

    // Adds a key to a role in root (and to its signers unless `sign` is false).
    void add_key(const std::string& role, const UpdateKeyPair& key, bool sign = true);
    // Replaces all keys of a role by fresh ones, as many as its threshold.
    void rotate_keys(const std::string& role);
    // Lists a target file with its length and SHA-256 in the targets role.
    void add_target(const std::string& path, const std::string& bytes);
    // Lists a target by its length and SHA-256 alone (a file kept elsewhere).
    void add_target_digest(const std::string& path, std::uint64_t length, const std::string& sha256);

    // Signs and keeps each role in the order given, bumping the version unless this is
    // the role's first publication; targets (and any other targets-like role) go into snapshot's meta, snapshot into the
    // timestamp's (with length and hash when `with_hashes`).
    void publish(const std::vector<std::string>& roles, bool bump = true);

    // Every published version of a role, oldest first: tests may replace or drop them.
    std::vector<std::string>& published(const std::string& name) { return published_[name]; }

    // The bytes for a request path relative to the metadata folder ("2.root.json",
    // "timestamp.json"), or nothing when there is no such file; every request is logged in
    // `requests` as (role, version or 0).
    std::optional<std::string> fetch(const std::string& name);
    // The bytes of a target by its path, or nothing.
    std::optional<std::string> target(const std::string& path) const;

    bool with_hashes = false;
    std::vector<std::pair<std::string, std::uint64_t>> requests;

private:
    std::map<std::string, nlohmann::json> signed_;
    std::map<std::string, std::map<std::string, UpdateKeyPair>> signers_;
    std::map<std::string, std::vector<std::string>> published_;
    std::map<std::string, std::string> targets_;
};

}  // namespace krl::trust
