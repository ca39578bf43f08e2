// The client's side of TUF for the top-level roles: the metadata it trusts, kept in a
// folder of its own, and the refresh that moves it forward (the client workflow of TUF's
// published standard, its sections 5.3 to 5.6, without delegations).
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "manager/trust/metadata.hpp"

namespace krl::trust {

// Fetches one metadata file by its file name ("timestamp.json", "3.snapshot.json") and
// gives its bytes, or nothing when the server has no such file (404 or 403). It must stop
// reading after `max_bytes` and throw TrustError(invalid) then; it throws
// TrustError(unavailable) when the server cannot be asked. Called on the refreshing thread.
using MetadataFetch = std::function<std::optional<std::string>(const std::string& name, std::uint64_t max_bytes)>;

// What one refresh did, for the caller that wants to know the cost.
struct RefreshReport {
    bool timestamp_changed = false;  // false: the server's timestamp was the one kept
    std::uint64_t root_version = 0, timestamp_version = 0, snapshot_version = 0, targets_version = 0;
};

// The metadata kept in `folder` as root.json, timestamp.json, snapshot.json and
// targets.json, exactly the bytes the server sent. One object per refresh; it is not
// shared between threads.
class TrustedState {
public:
    // Starts from `folder`'s root.json when it exists and is signed by itself (a root once
    // trusted), else from `initial_root`. Throws TrustError(invalid) when the root it starts
    // from is unreadable or not signed by a threshold of its own root keys. Reads only.
    TrustedState(std::filesystem::path folder, std::string_view initial_root);

    // Brings the kept metadata up to the server's: new roots one version at a time (at
    // most kMaxRootRotations), then timestamp; snapshot and targets only when the
    // timestamp names a snapshot other than the kept one. Each file that verifies is
    // written to the folder before the next is asked for, so a refresh that fails half
    // way keeps what it proved. `now` is seconds since 1970 UTC. Throws TrustError: expired
    // for an expired root, timestamp, snapshot or targets; rollback for a version lower
    // than a trusted one; invalid for signatures, types, versions, lengths or hashes that
    // do not fit; unavailable when fetch says so. Throws the system's text when the folder
    // cannot be written.
    RefreshReport refresh(const MetadataFetch& fetch, std::int64_t now);

    // The targets trusted after a successful refresh (or loaded), else nothing.
    const std::optional<Targets>& targets() const { return targets_; }
    const Root& root() const { return root_; }

    // The current versions, 0 for a role not trusted: for tests and the conformance client.
    std::uint64_t version_of(std::string_view role) const;

private:
    std::optional<std::string> kept(std::string_view role) const;
    void keep(std::string_view role, std::string_view bytes) const;
    void update_root(std::string_view bytes);
    void update_timestamp(std::string_view bytes, std::int64_t now, bool& equal);
    void update_snapshot(std::string_view bytes, std::int64_t now, bool from_folder);
    void update_targets(std::string_view bytes, std::int64_t now, bool from_folder);

    std::filesystem::path folder_;
    Root root_;
    std::optional<Timestamp> timestamp_;
    std::optional<Snapshot> snapshot_;
    std::optional<Targets> targets_;
};

}  // namespace krl::trust
