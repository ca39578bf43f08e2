#include "manager/trust/trusted_state.hpp"

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>
#include <sstream>
#include <system_error>

#include "manager/base/command_error.hpp"
#include "platform/platform.hpp"

namespace krl::trust {
namespace {

[[noreturn]] void fail(TrustFailure kind, const std::string& detail) { throw TrustError(kind, detail); }

Root verified_root(std::string_view bytes) {
    const Envelope envelope = read_envelope(bytes);
    Root root = read_root(envelope);
    if (!meets_threshold(envelope, root, "root")) fail(TrustFailure::invalid, "root is not signed by its own keys");
    return root;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

// The file name of a role's metadata on the server.
std::string remote_name(std::string_view role, std::optional<std::uint64_t> version) {
    std::string name = version ? std::to_string(*version) + "." : std::string();
    return name + std::string(role) + ".json";
}

}  // namespace

TrustedState::TrustedState(std::filesystem::path folder, std::string_view initial_root) : folder_(std::move(folder)) {
    if (auto local = kept("root")) {
        try {
            root_ = verified_root(*local);
            return;
        } catch (const TrustError&) {
            // A damaged copy: start again from the root this program was given.
        }
    }
    root_ = verified_root(initial_root);
}

std::optional<std::string> TrustedState::kept(std::string_view role) const {
    return read_file(folder_ / (std::string(role) + ".json"));
}

void TrustedState::keep(std::string_view role, std::string_view bytes) const {
    // Written under a temporary name and renamed, so that a crash leaves the old file or the
    // new one, never half of one.
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (ec) throw CommandError(platform::os_error_text(ec));
    const auto final_path = folder_ / (std::string(role) + ".json");
    // A name of this writer's own: two commands may refresh at once (a background check
    // and one by hand), and each renames only what it wrote itself.
    static std::atomic<unsigned> counter{0};
    const auto temporary =
        folder_ / (std::string(role) + ".json." + std::to_string(platform::process_id()) + "-" +
                   std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) + "-" +
                   std::to_string(counter++) + ".part");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) throw CommandError("cannot write " + temporary.string());
    }
    std::filesystem::rename(temporary, final_path, ec);
    if (ec) {
        const std::string text = platform::os_error_text(ec);
        std::filesystem::remove(temporary, ec);
        throw CommandError(text);
    }
}

std::uint64_t TrustedState::version_of(std::string_view role) const {
    if (role == "root") return root_.version;
    if (role == "timestamp") return timestamp_ ? timestamp_->version : 0;
    if (role == "snapshot") return snapshot_ ? snapshot_->version : 0;
    if (role == "targets") return targets_ ? targets_->version : 0;
    return 0;
}

void TrustedState::update_root(std::string_view bytes) {
    const Envelope envelope = read_envelope(bytes);
    Root next = read_root(envelope);
    // Signed by a threshold of the keys trusted so far, and of its own.
    if (!meets_threshold(envelope, root_, "root"))
        fail(TrustFailure::invalid, "root " + std::to_string(next.version) + " is not signed by the trusted root's keys");
    if (next.version != root_.version + 1)
        fail(TrustFailure::invalid, "root " + std::to_string(root_.version + 1) + " says it is version " +
                                        std::to_string(next.version));
    if (!meets_threshold(envelope, next, "root"))
        fail(TrustFailure::invalid, "root " + std::to_string(next.version) + " is not signed by its own keys");
    root_ = std::move(next);
}

// The kept timestamp (even an expired one) is the reference against which a new one may
// not go back; `equal` tells the caller that the server's is the one kept.
void TrustedState::update_timestamp(std::string_view bytes, std::int64_t now, bool& equal) {
    equal = false;
    const Envelope envelope = read_envelope(bytes);
    Timestamp next = read_timestamp(envelope);
    if (!meets_threshold(envelope, root_, "timestamp")) fail(TrustFailure::invalid, "timestamp is not signed");
    if (timestamp_) {
        if (next.version < timestamp_->version)
            fail(TrustFailure::rollback, "timestamp " + std::to_string(next.version) + " is older than " +
                                             std::to_string(timestamp_->version));
        if (next.version == timestamp_->version) {
            equal = true;
            return;
        }
        if (next.snapshot.version < timestamp_->snapshot.version)
            fail(TrustFailure::rollback, "the timestamp names an older snapshot");
    }
    timestamp_ = std::move(next);
    if (timestamp_->expires <= now) fail(TrustFailure::expired, "timestamp has expired");
}

void TrustedState::update_snapshot(std::string_view bytes, std::int64_t now, bool from_folder) {
    if (!timestamp_) fail(TrustFailure::invalid, "no timestamp");
    if (timestamp_->expires <= now) fail(TrustFailure::expired, "timestamp has expired");
    const MetaFile& listed = timestamp_->snapshot;
    if (!from_folder && !length_and_hashes_match(bytes, listed.length, listed.hashes))
        fail(TrustFailure::invalid, "snapshot's length or hash differs from the timestamp's");
    const Envelope envelope = read_envelope(bytes);
    Snapshot next = read_snapshot(envelope);
    if (!meets_threshold(envelope, root_, "snapshot")) fail(TrustFailure::invalid, "snapshot is not signed");
    if (snapshot_) {
        for (const auto& [name, old] : snapshot_->meta) {
            const auto now_listed = next.meta.find(name);
            if (now_listed == next.meta.end()) fail(TrustFailure::rollback, "the new snapshot leaves out " + name);
            if (now_listed->second.version < old.version)
                fail(TrustFailure::rollback, "the new snapshot names an older " + name);
        }
    }
    snapshot_ = std::move(next);
    if (snapshot_->expires <= now) fail(TrustFailure::expired, "snapshot has expired");
    if (snapshot_->version != listed.version)
        fail(from_folder ? TrustFailure::invalid : TrustFailure::rollback,
             "snapshot " + std::to_string(snapshot_->version) + " is not the timestamp's " +
                 std::to_string(listed.version));
}

void TrustedState::update_targets(std::string_view bytes, std::int64_t now, bool from_folder) {
    if (!snapshot_) fail(TrustFailure::invalid, "no snapshot");
    if (snapshot_->expires <= now) fail(TrustFailure::expired, "snapshot has expired");
    if (snapshot_->version != timestamp_->snapshot.version) fail(TrustFailure::invalid, "snapshot is not the timestamp's");
    const auto listed = snapshot_->meta.find("targets.json");
    if (listed == snapshot_->meta.end()) fail(TrustFailure::invalid, "the snapshot does not list targets.json");
    if (!from_folder && !length_and_hashes_match(bytes, listed->second.length, listed->second.hashes))
        fail(TrustFailure::invalid, "targets' length or hash differs from the snapshot's");
    const Envelope envelope = read_envelope(bytes);
    Targets next = read_targets(envelope);
    if (!meets_threshold(envelope, root_, "targets")) fail(TrustFailure::invalid, "targets is not signed");
    if (next.version != listed->second.version)
        fail(from_folder ? TrustFailure::invalid : TrustFailure::rollback,
             "targets " + std::to_string(next.version) + " is not the snapshot's " +
                 std::to_string(listed->second.version));
    if (next.expires <= now) fail(TrustFailure::expired, "targets has expired");
    targets_ = std::move(next);
}

RefreshReport TrustedState::refresh(const MetadataFetch& fetch, std::int64_t now) {
    RefreshReport report;
    // Root: each next version until the server has none.
    for (std::uint64_t step = 0; step < kMaxRootRotations; ++step) {
        const auto bytes = fetch(remote_name("root", root_.version + 1), kMaxRootBytes);
        if (!bytes) break;
        update_root(*bytes);
        keep("root", *bytes);
    }
    if (root_.expires <= now) fail(TrustFailure::expired, "root has expired");

    // Timestamp: the kept one, when it still verifies under this root, is the floor.
    timestamp_.reset();
    snapshot_.reset();
    targets_.reset();
    if (auto local = kept("timestamp")) {
        try {
            bool equal = false;
            update_timestamp(*local, now, equal);
        } catch (const TrustError&) {
        }
    }
    const auto timestamp_bytes = fetch(remote_name("timestamp", std::nullopt), kMaxTimestampBytes);
    if (!timestamp_bytes) fail(TrustFailure::unavailable, "the server has no timestamp.json");
    bool equal = false;
    update_timestamp(*timestamp_bytes, now, equal);
    if (!equal) keep("timestamp", *timestamp_bytes);
    report.timestamp_changed = !equal;

    // Snapshot: the kept one when it is the one the timestamp names.
    bool snapshot_from_folder = false;
    if (auto local = kept("snapshot")) {
        try {
            update_snapshot(*local, now, true);
            snapshot_from_folder = true;
        } catch (const TrustError& e) {
            if (e.kind() == TrustFailure::expired && timestamp_->expires <= now) throw;
        }
    }
    if (!snapshot_from_folder) {
        const MetaFile& listed = timestamp_->snapshot;
        const auto bytes = fetch(remote_name("snapshot", root_.consistent_snapshot ? std::optional(listed.version)
                                                                                    : std::nullopt),
                                 listed.length.value_or(kMaxSnapshotBytes));
        if (!bytes) fail(TrustFailure::unavailable, "the server has no snapshot " + std::to_string(listed.version));
        update_snapshot(*bytes, now, false);
        keep("snapshot", *bytes);
    }

    // Targets: likewise.
    bool targets_from_folder = false;
    if (auto local = kept("targets")) {
        try {
            update_targets(*local, now, true);
            targets_from_folder = true;
        } catch (const TrustError& e) {
            if (e.kind() == TrustFailure::expired && snapshot_->expires <= now) throw;
        }
    }
    if (!targets_from_folder) {
        const auto listed = snapshot_->meta.find("targets.json");
        if (listed == snapshot_->meta.end()) fail(TrustFailure::invalid, "the snapshot does not list targets.json");
        const auto bytes = fetch(remote_name("targets", root_.consistent_snapshot
                                                            ? std::optional(listed->second.version)
                                                            : std::nullopt),
                                 listed->second.length.value_or(kMaxTargetsBytes));
        if (!bytes)
            fail(TrustFailure::unavailable, "the server has no targets " + std::to_string(listed->second.version));
        update_targets(*bytes, now, false);
        keep("targets", *bytes);
    }
    report.root_version = root_.version;
    report.timestamp_version = timestamp_->version;
    report.snapshot_version = snapshot_->version;
    report.targets_version = targets_->version;
    return report;
}

}  // namespace krl::trust
