// The four top-level TUF roles as this program reads them: one signed file each, read
// from its bytes, its signatures counted against the keys root names for it.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/base/command_error.hpp"
#include "manager/base/tunables.hpp"

namespace krl::trust {

// Why a signed file or a refresh was refused. The kind chooses the text the user sees;
// the detail says what exactly, for the hidden conformance client and the tests.
enum class TrustFailure {
    invalid,      // unreadable, badly signed, wrong type, version, length or hash
    expired,      // a role's expiry has passed
    rollback,     // an older version than one already trusted, or files that do not match
    unavailable,  // the server could not be asked or did not answer as it should
};

// A refusal: CommandError with the user's text (trust_failure_text of the kind), plus the
// kind and a detail for people who debug a repository.
class TrustError : public CommandError {
public:
    TrustError(TrustFailure kind, std::string detail);
    TrustFailure kind() const { return kind_; }
    const std::string& detail() const { return detail_; }

private:
    TrustFailure kind_;
    std::string detail_;
};

// The text the page and `krl` show for a kind of failure.
inline constexpr std::string_view kExpiredText = "the catalogue's signature has expired: try again later";
inline constexpr std::string_view kRollbackText =
    "the signed catalogue went back to an older or mixed state: the server may be under attack";
inline constexpr std::string_view kInvalidText = "the signed catalogue does not verify: the server may be under attack";
inline constexpr std::string_view kUnavailableText = "cannot read the signed catalogue: try again later";
std::string_view trust_failure_text(TrustFailure kind);

// Limits on what one refresh reads, so that an endless or huge answer costs nothing but
// its first bytes.
using tunables::kMaxRootBytes;
using tunables::kMaxTimestampBytes;
using tunables::kMaxSnapshotBytes;
using tunables::kMaxTargetsBytes;
using tunables::kMaxRootRotations;

// Digests by algorithm name as TUF writes them ("sha256": 64 hex digits).
using Hashes = std::map<std::string, std::string>;

// True when the bytes have exactly `length` (when given) and every listed digest matches.
// A digest of an algorithm this program does not know (anything but sha224, sha256,
// sha384 and sha512) never matches, so that a file is never taken on a check not made.
// Any thread.
bool length_and_hashes_match(std::string_view bytes, std::optional<std::uint64_t> length, const Hashes& hashes);

// A key root names. Only Ed25519 keys ("keytype" and "scheme" both "ed25519", the public
// half as 64 hex digits) can ever verify; another type is kept, but its signatures count
// for nothing.
struct Key {
    bool ed25519 = false;
    std::array<std::uint8_t, 32> public_key{};
};

struct RoleKeys {
    std::vector<std::string> keyids;
    std::uint64_t threshold = 1;
};

// Metadata of a file listed by timestamp or snapshot.
struct MetaFile {
    std::uint64_t version = 0;
    std::optional<std::uint64_t> length;
    Hashes hashes;
};

struct TargetFile {
    std::uint64_t length = 0;
    Hashes hashes;
};

struct Root {
    std::uint64_t version = 0;
    std::int64_t expires = 0;  // seconds since 1970, UTC
    bool consistent_snapshot = false;
    std::map<std::string, Key> keys;
    std::map<std::string, RoleKeys> roles;  // root, timestamp, snapshot, targets
};

struct Timestamp {
    std::uint64_t version = 0;
    std::int64_t expires = 0;
    MetaFile snapshot;  // meta["snapshot.json"]
};

struct Snapshot {
    std::uint64_t version = 0;
    std::int64_t expires = 0;
    std::map<std::string, MetaFile> meta;  // "targets.json" and any other listed file
};

struct Targets {
    std::uint64_t version = 0;
    std::int64_t expires = 0;
    std::map<std::string, TargetFile> targets;
};

// One signed file: the `signed` object, its canonical bytes and its signatures.
struct Envelope {
    std::string type;  // signed._type
    nlohmann::json body;
    std::string canonical;
    std::vector<std::pair<std::string, std::string>> signatures;  // keyid, sig text
};

// Reads a signed file's bytes. Throws TrustError(invalid) when they are not one JSON
// object of `signatures` and `signed`, when any object in it holds a member twice, when
// two signatures carry the same key id, or when `signed` has no `_type` text or cannot be
// made canonical. Any thread.
Envelope read_envelope(std::string_view bytes);

// True when signatures of at least the role's threshold of distinct keys that root lists
// for the role verify over the canonical bytes. Unknown key ids and bad signatures are
// passed over. False for a role root does not name. Any thread.
bool meets_threshold(const Envelope& envelope, const Root& root, std::string_view role);

// The role records from a read envelope. Each throws TrustError(invalid) when `_type` is
// not the role's name or a member it needs is missing or of the wrong JSON type (versions
// are whole numbers from 1, `expires` is "YYYY-MM-DDTHH:MM:SSZ", `spec_version` "1.…").
// Members this program does not know are ignored (they are covered by the signature all
// the same). Any thread.
Root read_root(const Envelope& envelope);
Timestamp read_timestamp(const Envelope& envelope);
Snapshot read_snapshot(const Envelope& envelope);
Targets read_targets(const Envelope& envelope);

// "2030-01-01T00:00:00Z" as seconds since 1970 UTC, or nothing for any other form.
std::optional<std::int64_t> read_expiry(std::string_view text);

}  // namespace krl::trust
