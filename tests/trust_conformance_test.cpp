// The TUF conformance suite's client cases (github.com/theupdateframework/tuf-conformance,
// tuf_conformance/test_*.py), ported: each TEST is named after the case it ports, with the
// suite's file as the test suite's name. The suite drives a client program over HTTP;
// here the same steps drive the verifier in process against a repository signed with real
// Ed25519 keys, and the client's view is its kept folder, as the suite reads it. Cases
// this program does not support are listed in tests/data/tuf_conformance.xfails with the
// reason, and the test of that list checks that each of them does fail here.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "manager/trust/metadata.hpp"
#include "manager/trust/repository.hpp"
#include "manager/trust/trusted_state.hpp"
#include "support/digest.hpp"

namespace krl::trust {
namespace {

using nlohmann::json;
using Requests = std::vector<std::pair<std::string, std::uint64_t>>;
using Versions = std::vector<std::pair<std::string, std::uint64_t>>;

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The suite's ClientRunner: a metadata folder, init, refresh, download, and what the
// client trusts read back from its folder.
class Client : public ::testing::Test {
public:
    void SetUp() override {
        dir_ = testing::TempDir() + "/tuf-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ + "/metadata");
        std::filesystem::create_directories(dir_ + "/targets");
        trusted_root_ = repo.published("root").front();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path metadata() const { return dir_ + "/metadata"; }

    // Copies the trusted root into the folder, as the suite's init command does.
    void init() {
        std::ofstream(metadata() / "root.json", std::ios::binary) << trusted_root_;
    }

    // 0 on success, 1 on any failure, like the CLI's exit status.
    int refresh(std::int64_t at = now_seconds()) {
        try {
            TrustedState state(metadata(), trusted_root_);
            state.refresh([&](const std::string& name, std::uint64_t max) { return fetch(name, max); }, at);
            state_targets_ = state.targets();
            return 0;
        } catch (const CommandError& e) {
            last_error_ = e.what();
            return 1;
        }
    }

    // Refreshes, then takes the target only when its bytes match the signed length and
    // hashes; caches by path as the suite's clients do.
    int download(const std::string& path) {
        if (refresh() != 0) return 1;
        const auto listed = state_targets_->targets.find(path);
        if (listed == state_targets_->targets.end()) return 1;
        const auto file = dir_ + "/targets/" + std::to_string(std::hash<std::string>{}(path));
        if (std::filesystem::exists(file) &&
            length_and_hashes_match(read_bytes(file), listed->second.length, listed->second.hashes))
            return 0;
        ++target_requests;
        const auto bytes = served_targets.contains(path) ? std::optional(served_targets[path]) : repo.target(path);
        if (!bytes || !length_and_hashes_match(*bytes, listed->second.length, listed->second.hashes)) return 1;
        std::ofstream(file, std::ios::binary) << *bytes;
        return 0;
    }

    std::vector<std::string> downloaded() const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(dir_ + "/targets")) out.push_back(read_bytes(entry.path()));
        std::sort(out.begin(), out.end());
        return out;
    }

    // The version of a role in the client's folder, 0 when it has none.
    std::uint64_t version(const std::string& role) const {
        const auto path = metadata() / (role + ".json");
        if (!std::filesystem::exists(path)) return 0;
        return json::parse(read_bytes(path))["signed"]["version"].get<std::uint64_t>();
    }

    Versions trusted_roles() const {
        Versions out;
        for (std::string role : {"root", "snapshot", "targets", "timestamp"})
            if (auto v = version(role)) out.emplace_back(role, v);
        return out;
    }

    std::optional<std::string> fetch(const std::string& name, std::uint64_t max) {
        auto bytes = repo.fetch(name);
        if (bytes && bytes->size() > max) throw TrustError(TrustFailure::invalid, name + " is too long");
        return bytes;
    }

    // Replaces the newest published version of a role with edited bytes.
    void edit_published(const std::string& role, const std::function<void(json&)>& edit) {
        json md = json::parse(repo.published(role).back());
        edit(md);
        repo.published(role).back() = md.dump();
    }

    Repository repo{now_seconds()};
    std::map<std::string, std::string> served_targets;
    int target_requests = 0;
    std::string last_error_;

private:
    std::string dir_;
    std::string trusted_root_;
    std::optional<Targets> state_targets_;
};

std::int64_t days(int n) { return now_seconds() + n * 86400LL; }

// One row of a table of cases: the steps against a fresh client and repository, as a test of
// its own would have them, and the client's folder removed after.
template <typename Steps>
void on_fresh_client(const Steps& steps) {
    struct Case : Client {
        void TestBody() override {}
    } c;
    c.SetUp();
    steps(static_cast<Client&>(c));
    c.TearDown();
}

// ---- test_basic.py ----

using test_basic = Client;

TEST_F(test_basic, test_basic_refresh_requests) {
    init();
    ASSERT_EQ(refresh(), 0);
    EXPECT_EQ(repo.requests, (Requests{{"root", 2}, {"timestamp", 0}, {"snapshot", 1}, {"targets", 1}}));
}

TEST_F(test_basic, test_basic_refresh_trusted_data) {
    init();
    ASSERT_EQ(refresh(), 0);
    for (std::string role : {"root", "timestamp", "snapshot", "targets"})
        EXPECT_EQ(read_bytes(metadata() / (role + ".json")), repo.published(role).back()) << role;
}

TEST_F(test_basic, test_implicit_refresh) {
    init();
    EXPECT_EQ(download("nonexistent artifact"), 1);
    EXPECT_EQ(repo.requests, (Requests{{"root", 2}, {"timestamp", 0}, {"snapshot", 1}, {"targets", 1}}));
    for (std::string role : {"root", "timestamp", "snapshot", "targets"})
        EXPECT_EQ(read_bytes(metadata() / (role + ".json")), repo.published(role).back()) << role;
}

// The two broken initial roots: the refresh fails before any request.
TEST_F(test_basic, test_invalid_initial_root_and_test_unsigned_initial_root) {
    for (const auto& [name, edit] : std::vector<std::pair<std::string, std::function<void(json&)>>>{
             {"test_invalid_initial_root", [](json& md) { md["signed"].erase("version"); }},
             {"test_unsigned_initial_root",
              [](json& md) { md["signatures"][0]["sig"] = std::string(128, 'a'); }}}) {
        SCOPED_TRACE(name);
        json md = json::parse(repo.published("root").front());
        edit(md);
        std::ofstream(metadata() / "root.json", std::ios::binary) << md.dump();
        repo.requests.clear();
        try {
            TrustedState state(metadata(), md.dump());
            state.refresh([&](const std::string& n, std::uint64_t m) { return fetch(n, m); }, now_seconds());
            ADD_FAILURE() << "the refresh succeeded";
        } catch (const TrustError&) {
        }
        EXPECT_TRUE(repo.requests.empty());
    }
}

TEST(test_basic_table, test_unsigned_metadata) {
    const std::map<std::string, Versions> cases = {
        {"root", {{"root", 1}}},
        {"timestamp", {{"root", 2}}},
        {"snapshot", {{"root", 2}, {"timestamp", 2}}},
        {"targets", {{"root", 2}, {"snapshot", 2}, {"timestamp", 2}}},
    };
    for (const auto& [role, trusted] : cases) {
        SCOPED_TRACE(role);
        on_fresh_client([&](Client& c) {
            c.repo.signers(role).erase(c.repo.signers(role).begin());
            c.repo.publish({"root", "targets", "snapshot", "timestamp"});
            c.init();
            EXPECT_EQ(c.refresh(), 1);
            EXPECT_EQ(c.trusted_roles(), trusted);
        });
    }
}

TEST(test_basic_table, test_url_and_metadata_version_mismatch) {
    const std::map<std::string, Versions> cases = {
        {"root", {{"root", 1}}},
        {"snapshot", {{"root", 2}, {"timestamp", 2}}},
        {"targets", {{"root", 2}, {"snapshot", 2}, {"timestamp", 2}}},
    };
    for (const auto& [role, trusted] : cases) {
        SCOPED_TRACE(role);
        on_fresh_client([&](Client& c) {
            c.repo.role(role)["version"] = c.repo.role(role)["version"].get<int>() + 1;
            c.repo.publish({"root", "targets", "snapshot", "timestamp"});
            c.init();
            EXPECT_EQ(c.refresh(), 1);
            EXPECT_EQ(c.trusted_roles(), trusted);
        });
    }
}

TEST_F(test_basic, test_timestamp_content_changes) {
    init();
    ASSERT_EQ(refresh(), 0);
    repo.role("timestamp")["meta"]["snapshot.json"]["version"] = 100;
    repo.published("timestamp").clear();
    repo.publish({"timestamp"});  // v1 again, with other content
    EXPECT_EQ(refresh(), 0);
    EXPECT_EQ(repo.requests.back(), (std::pair<std::string, std::uint64_t>{"timestamp", 0}));
    EXPECT_EQ(json::parse(read_bytes(metadata() / "timestamp.json"))["signed"]["meta"]["snapshot.json"]["version"], 1);
}

TEST_F(test_basic, test_basic_metadata_hash_support) {
    repo.with_hashes = true;
    repo.publish({"targets", "snapshot", "timestamp"});
    init();
    EXPECT_EQ(refresh(), 0);
}

TEST_F(test_basic, test_targets_hash_mismatch) {
    repo.with_hashes = true;
    repo.publish({"targets", "snapshot", "timestamp"});
    init();
    ASSERT_EQ(refresh(), 0);
    repo.publish({"targets"});
    repo.role("snapshot")["meta"]["targets.json"]["hashes"]["sha256"] = std::string(64, '0');
    repo.publish({"snapshot", "timestamp"});
    EXPECT_EQ(refresh(), 1);
    EXPECT_EQ(version("snapshot"), 3u);
    EXPECT_NE(version("targets"), 3u);
}

TEST_F(test_basic, test_snapshot_hash_mismatch) {
    repo.with_hashes = true;
    repo.publish({"snapshot", "timestamp"});
    init();
    ASSERT_EQ(refresh(), 0);
    repo.publish({"snapshot"});
    repo.role("timestamp")["meta"]["snapshot.json"]["hashes"]["sha256"] = std::string(64, '0');
    repo.publish({"timestamp"});
    EXPECT_EQ(refresh(), 1);
    EXPECT_NE(version("snapshot"), 3u);
    EXPECT_EQ(version("timestamp"), 3u);
}

TEST_F(test_basic, test_metadata_bytes_match) {
    init();
    repo.published("timestamp").back() += " ";
    ASSERT_EQ(refresh(), 0);
    EXPECT_EQ(read_bytes(metadata() / "timestamp.json"), repo.published("timestamp").back());
}

TEST_F(test_basic, test_custom_fields) {
    init();
    ASSERT_EQ(refresh(), 0);
    const auto pair = generate_update_key_pair();
    repo.role("root")["custom-field"] = "value";
    repo.add_key("root", pair);
    repo.role("root")["keys"][key_id(pair.public_key)]["extra-field"] = {{"a", 1}, {"b", 2}};
    repo.role("root")["roles"]["root"]["another-field"] = "value";
    repo.publish({"root"});
    EXPECT_EQ(refresh(), 0) << last_error_;
    EXPECT_EQ(version("root"), 2u);
}

TEST_F(test_basic, test_deprecated_keyid_hash_algorithms) {
    init();
    const std::string old = repo.role("root")["roles"]["snapshot"]["keyids"][0];
    repo.role("root")["roles"]["snapshot"]["keyids"] = json::array();
    repo.signers("snapshot").clear();
    const auto pair = generate_update_key_pair();
    repo.add_key("snapshot", pair);
    repo.role("root")["keys"][key_id(pair.public_key)]["keyid_hash_algorithms"] = "md5";
    repo.publish({"root", "snapshot", "timestamp"});
    EXPECT_EQ(refresh(), 0) << last_error_;
    EXPECT_EQ(version("root"), 2u);
    EXPECT_EQ(version("snapshot"), 2u);
}

TEST_F(test_basic, test_snapshot_404) {
    init();
    ASSERT_EQ(refresh(), 0);
    repo.role("timestamp")["meta"]["snapshot.json"]["version"] = 2;
    repo.publish({"timestamp"});
    EXPECT_EQ(refresh(), 1);
    EXPECT_EQ(repo.requests.back(), (std::pair<std::string, std::uint64_t>{"snapshot", 2}));
    EXPECT_EQ(trusted_roles(), (Versions{{"root", 1}, {"snapshot", 1}, {"targets", 1}, {"timestamp", 2}}));
}

TEST_F(test_basic, test_targets_404) {
    init();
    ASSERT_EQ(refresh(), 0);
    repo.role("snapshot")["meta"]["targets.json"]["version"] = 2;
    repo.publish({"snapshot", "timestamp"});
    EXPECT_EQ(refresh(), 1);
    EXPECT_EQ(repo.requests.back(), (std::pair<std::string, std::uint64_t>{"targets", 2}));
    EXPECT_EQ(trusted_roles(), (Versions{{"root", 1}, {"snapshot", 2}, {"targets", 1}, {"timestamp", 2}}));
}

TEST_F(test_basic, test_timestamp_404) {
    init();
    ASSERT_EQ(refresh(), 0);
    repo.published("timestamp").clear();
    EXPECT_EQ(refresh(), 1);
    EXPECT_EQ(repo.requests.back(), (std::pair<std::string, std::uint64_t>{"timestamp", 0}));
}

TEST_F(test_basic, test_incorrect_metadata_type) {
    init();
    const auto timestamp_key = repo.signers("timestamp").begin()->second;
    repo.add_key("snapshot", timestamp_key);
    repo.role("snapshot")["meta"] = {{"snapshot.json", {{"version", 1}}}};
    repo.publish({"root", "snapshot"});
    repo.published("timestamp").push_back(repo.published("snapshot").back());
    repo.published("snapshot").pop_back();
    EXPECT_EQ(refresh(), 1);
    EXPECT_EQ(trusted_roles(), (Versions{{"root", 2}}));
}

TEST_F(test_basic, test_faketime) {
    init();
    repo.role("root")["expires"] = expiry_text(days(7));
    repo.publish({"root"});
    EXPECT_EQ(refresh(), 0);
    EXPECT_EQ(refresh(days(8)), 1);
}

// ---- test_expiration.py ----

using test_expiration = Client;

TEST_F(test_expiration, test_root_expired) {
    init();
    ASSERT_EQ(refresh(), 0);
    repo.publish({"root"});
    ASSERT_EQ(refresh(), 0);
    repo.role("root")["expires"] = expiry_text(days(-1));
    repo.publish({"root", "targets", "snapshot", "timestamp"});
    EXPECT_EQ(refresh(), 1);
    EXPECT_EQ(last_error_, kExpiredText);
    EXPECT_EQ(version("root"), 3u);
    EXPECT_EQ(version("timestamp"), 1u);
    EXPECT_EQ(version("snapshot"), 1u);
}

TEST_F(test_expiration, test_timestamp_expired) {
    init();
    ASSERT_EQ(refresh(), 0);
    repo.role("timestamp")["expires"] = expiry_text(days(-5));
    repo.publish({"timestamp"});
    EXPECT_EQ(refresh(), 1);
    EXPECT_EQ(last_error_, kExpiredText);
    EXPECT_EQ(trusted_roles(), (Versions{{"root", 1}, {"snapshot", 1}, {"targets", 1}, {"timestamp", 1}}));
}

TEST_F(test_expiration, test_snapshot_expired) {
    init();
    ASSERT_EQ(refresh(), 0);
    repo.role("snapshot")["expires"] = expiry_text(days(-5));
    repo.publish({"snapshot", "timestamp"});
    EXPECT_EQ(refresh(), 1);
    EXPECT_EQ(last_error_, kExpiredText);
    EXPECT_EQ(trusted_roles(), (Versions{{"root", 1}, {"snapshot", 1}, {"targets", 1}, {"timestamp", 2}}));
}

TEST_F(test_expiration, test_targets_expired) {
    init();
    ASSERT_EQ(refresh(), 0);
    repo.role("targets")["expires"] = expiry_text(days(-5));
    repo.publish({"targets", "snapshot", "timestamp"});
    EXPECT_EQ(refresh(), 1);
    EXPECT_EQ(last_error_, kExpiredText);
    EXPECT_EQ(trusted_roles(), (Versions{{"root", 1}, {"snapshot", 2}, {"targets", 1}, {"timestamp", 2}}));
}

TEST_F(test_expiration, test_expired_local_root) {
    init();
    repo.role("root")["expires"] = expiry_text(days(7));
    repo.publish({"root"});
    ASSERT_EQ(refresh(), 0);
    repo.role("root")["expires"] = expiry_text(days(21));
    repo.publish({"root"});
    EXPECT_EQ(refresh(days(18)), 0) << last_error_;
    EXPECT_EQ(version("root"), 3u);
}

TEST_F(test_expiration, test_expired_local_timestamp) {
    init();
    repo.role("timestamp")["expires"] = expiry_text(days(7));
    repo.publish({"timestamp"});
    ASSERT_EQ(refresh(), 0);
    repo.role("timestamp")["expires"] = expiry_text(days(21));
    repo.publish({"targets", "snapshot", "timestamp"});
    EXPECT_EQ(refresh(days(18)), 0) << last_error_;
    EXPECT_EQ(trusted_roles(), (Versions{{"root", 1}, {"snapshot", 2}, {"targets", 2}, {"timestamp", 3}}));
}

// ---- test_file_download.py ----

using test_file_download = Client;

TEST_F(test_file_download, test_client_downloads_expected_file) {
    init();
    repo.add_target("target_file.txt", "target file contents");
    repo.publish({"targets", "snapshot", "timestamp"});
    ASSERT_EQ(refresh(), 0);
    EXPECT_TRUE(downloaded().empty());
    EXPECT_EQ(download("target_file.txt"), 0);
    EXPECT_EQ(downloaded(), (std::vector<std::string>{"target file contents"}));
}

TEST_F(test_file_download, test_client_downloads_expected_file_in_sub_dir) {
    init();
    repo.add_target("path/to/a/target_file.txt", "target file contents");
    repo.publish({"targets", "snapshot", "timestamp"});
    EXPECT_EQ(download("path/to/a/target_file.txt"), 0);
    EXPECT_EQ(downloaded(), (std::vector<std::string>{"target file contents"}));
}

TEST_F(test_file_download, test_repository_substitutes_target_file) {
    init();
    repo.add_target("target_file.txt", "target file contents");
    repo.add_target("another_target_file.txt", "content");
    repo.publish({"targets", "snapshot", "timestamp"});
    ASSERT_EQ(download("target_file.txt"), 0);
    served_targets["target_file.txt"] = served_targets["another_target_file.txt"] = "malicious data";
    download("target_file.txt");
    EXPECT_EQ(download("another_target_file.txt"), 1);
    EXPECT_EQ(downloaded(), (std::vector<std::string>{"target file contents"}));
}

TEST_F(test_file_download, test_multiple_changes_to_target) {
    init();
    repo.add_target("target_file.txt", "target file contents");
    repo.publish({"targets", "snapshot", "timestamp"});
    ASSERT_EQ(download("target_file.txt"), 0);
    std::vector<std::string> expected = {"target file contents"};
    for (int i = 0; i < 11; ++i) {
        const std::string modified = "modified file contents " + std::to_string(i);
        repo.add_target("target_file.txt", modified);
        repo.add_target("new-target-" + std::to_string(i), "new file contents " + std::to_string(i));
        repo.publish({"targets", "snapshot", "timestamp"});
        if (i % 5 != 0) continue;
        ASSERT_EQ(download("target_file.txt"), 0);
        expected.erase(expected.begin());
        expected.insert(expected.begin(), modified);
        ASSERT_EQ(download("new-target-" + std::to_string(i)), 0);
        expected.push_back("new file contents " + std::to_string(i));
        std::vector<std::string> sorted = expected;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(downloaded(), sorted);
        served_targets["target_file.txt"] = "malicious contents " + std::to_string(i);
        repo.publish({"targets", "snapshot", "timestamp"});
        download("target_file.txt");
        EXPECT_EQ(downloaded(), sorted);
        served_targets.clear();
    }
}

TEST_F(test_file_download, test_download_with_hash_algorithms) {
    // sha256, sha512, and both.
    for (const auto& algorithms : std::vector<std::vector<std::string>>{{"sha256"}, {"sha512"}, {"sha256", "sha512"}}) {
        const std::string path = "target-" + std::to_string(algorithms.size()) + algorithms.front();
        const std::string content = "target file contents";
        repo.add_target(path, content);
        json& entry = repo.role("targets")["targets"][path];
        const std::string sha256 = entry["hashes"]["sha256"];
        entry["hashes"] = json::object();
        for (const auto& name : algorithms)
            entry["hashes"][name] = name == "sha256" ? sha256 : test::sha512_hex(content);
        repo.publish({"targets", "snapshot", "timestamp"});
        init();
        EXPECT_EQ(download(path), 0) << algorithms.size() << algorithms.front();
    }
    EXPECT_EQ(downloaded().size(), 3u);
}

TEST_F(test_file_download, test_download_with_unknown_hash_algorithm) {
    repo.add_target("target_file.txt", "target file contents");
    json& entry = repo.role("targets")["targets"]["target_file.txt"];
    entry["hashes"] = {{"unknown-hash", test::sha512_hex("target file contents")}};
    repo.publish({"targets", "snapshot", "timestamp"});
    init();
    EXPECT_EQ(download("target_file.txt"), 1);
    EXPECT_TRUE(downloaded().empty());
}

TEST_F(test_file_download, test_artifact_cache) {
    init();
    repo.add_target("target_file.txt", "target file contents");
    repo.publish({"targets", "snapshot", "timestamp"});
    ASSERT_EQ(download("target_file.txt"), 0);
    ASSERT_EQ(download("target_file.txt"), 0);
    EXPECT_EQ(target_requests, 1);
    repo.add_target("target_file.txt", "new contents");
    repo.publish({"targets", "snapshot", "timestamp"});
    ASSERT_EQ(download("target_file.txt"), 0);
    EXPECT_EQ(target_requests, 2);
    EXPECT_EQ(downloaded(), (std::vector<std::string>{"new contents"}));
}

// ---- test_keys.py ----

using test_keys = Client;

TEST_F(test_keys, test_snapshot_does_not_meet_threshold) {
    repo.role("root")["roles"]["snapshot"]["threshold"] = 3;
    for (int i = 0; i < 2; ++i) repo.add_key("snapshot", generate_update_key_pair());
    repo.publish({"root", "targets", "snapshot", "timestamp"});
    init();
    ASSERT_EQ(refresh(), 0) << last_error_;
    repo.signers("snapshot").erase(repo.signers("snapshot").begin());
    repo.publish({"targets", "snapshot", "timestamp"});
    EXPECT_EQ(refresh(), 1);
    EXPECT_NE(version("snapshot"), 3u);
}

TEST_F(test_keys, test_snapshot_has_too_few_keys) {
    init();
    for (int i = 0; i < 4; ++i) repo.add_key("snapshot", generate_update_key_pair());
    repo.role("root")["roles"]["snapshot"]["threshold"] = 6;
    repo.publish({"root", "snapshot", "timestamp"});
    EXPECT_EQ(refresh(), 1);
    EXPECT_EQ(version("root"), 2u);
    EXPECT_NE(version("snapshot"), 2u);
}

TEST_F(test_keys, test_duplicate_keys) {
    init();
    const auto pair = generate_update_key_pair();
    repo.add_key("snapshot", pair);
    repo.role("root")["roles"]["snapshot"]["threshold"] = 6;
    repo.publish({"root", "snapshot", "timestamp"});
    edit_published("snapshot", [&](json& md) {
        json mine;
        for (const auto& sig : md["signatures"])
            if (sig["keyid"] == key_id(pair.public_key)) mine = sig;
        for (int n = 0; n < 8; ++n) md["signatures"].push_back(mine);
    });
    EXPECT_EQ(refresh(), 1);
    EXPECT_EQ(version("snapshot"), 0u);
}

TEST_F(test_keys, test_duplicate_sig_keyids) {
    init();
    edit_published("snapshot", [](json& md) { md["signatures"].push_back(md["signatures"][0]); });
    EXPECT_EQ(refresh(), 1);
    EXPECT_EQ(version("snapshot"), 0u);
}

// The ed25519/ed25519 row of the case; the rsa and ecdsa rows are expected failures.
TEST_F(test_keys, test_keytype_and_scheme) {
    init();
    const auto pair = generate_update_key_pair();
    repo.add_key("root", pair);
    repo.role("root")["roles"]["root"]["threshold"] = 2;
    repo.publish({"root"});
    ASSERT_EQ(refresh(), 0) << last_error_;
    EXPECT_EQ(version("root"), 2u);
    repo.publish({"root"});
    edit_published("root", [&](json& md) {
        for (auto& sig : md["signatures"])
            if (sig["keyid"] == key_id(pair.public_key))
                sig["sig"] = "b61589620c287e23a00abf0e653421010a0ad33869e5a096d604e08d7b4f8eb9c58ebb8a02124576be776f86ab5a3b05dbb6f27cc47f4b144f32ba4012d4b302";
    });
    EXPECT_EQ(refresh(), 1);
    EXPECT_EQ(version("root"), 2u);
}

TEST_F(test_keys, test_invalid_sig_in_valid_metadata) {
    init();
    const json good = json::parse(repo.published("timestamp").back())["signatures"][0];
    repo.add_key("timestamp", generate_update_key_pair());
    repo.publish({"root", "timestamp"});
    // The first key's signature replaced by one over older content: plausible, wrong.
    edit_published("timestamp", [&](json& md) {
        for (auto& sig : md["signatures"])
            if (sig["keyid"] == good["keyid"]) sig = good;
    });
    EXPECT_EQ(refresh(), 0) << last_error_;
    repo.publish({"timestamp"});
    edit_published("timestamp", [&](json& md) {
        for (auto& sig : md["signatures"])
            if (sig["keyid"] == good["keyid"]) sig["sig"] = "";
    });
    EXPECT_EQ(refresh(), 0) << last_error_;
}

// ---- test_rollback.py ----

using test_rollback = Client;

TEST_F(test_rollback, test_new_timestamp_version_rollback) {
    init();
    repo.publish({"timestamp"});
    ASSERT_EQ(refresh(), 0);
    ASSERT_EQ(version("timestamp"), 2u);
    repo.published("timestamp").clear();
    repo.role("timestamp")["version"] = 1;
    repo.publish({"timestamp"});
    EXPECT_EQ(refresh(), 1);
    EXPECT_EQ(last_error_, kRollbackText);
    EXPECT_EQ(version("timestamp"), 2u);
    EXPECT_EQ(repo.requests.back(), (std::pair<std::string, std::uint64_t>{"timestamp", 0}));
}

TEST_F(test_rollback, test_snapshot_rollback) {
    for (bool hashes : {false, true}) {
        SCOPED_TRACE(hashes ? "with hashes" : "basic");
        TearDown();
        SetUp();
        repo = Repository(now_seconds());
        const std::string root = repo.published("root").front();
        std::ofstream(metadata() / "root.json", std::ios::binary) << root;
        repo.with_hashes = hashes;
        repo.publish({"snapshot", "timestamp"});
        ASSERT_EQ(refresh(), 0) << last_error_;
        repo.published("snapshot").clear();
        repo.role("snapshot")["version"] = 1;
        repo.publish({"snapshot", "timestamp"});
        EXPECT_EQ(refresh(), 1);
        EXPECT_EQ(version("timestamp"), 2u);
        EXPECT_EQ(version("snapshot"), 2u);
        EXPECT_EQ(repo.requests.back(), (std::pair<std::string, std::uint64_t>{"timestamp", 0}));
    }
}

// A targets-typed role beside the top-level targets: this program never reads it, but the
// snapshot lists it and its version may not go down or vanish.
void add_listed_role(Repository& repo, const std::string& name) {
    repo.role(name) = {{"_type", "targets"}, {"spec_version", "1.0.31"}, {"version", 1},
                       {"expires", expiry_text(days(30))}, {"targets", json::object()}};
    const auto pair = generate_update_key_pair();
    repo.signers(name)[key_id(pair.public_key)] = pair;
}

TEST_F(test_rollback, test_targets_role_removal) {
    init();
    add_listed_role(repo, "delegated");
    repo.publish({"delegated", "targets", "snapshot", "timestamp"});
    ASSERT_EQ(refresh(), 0) << last_error_;
    repo.role("snapshot")["meta"].erase("delegated.json");
    repo.publish({"snapshot", "timestamp"});
    EXPECT_EQ(refresh(), 1);
    EXPECT_EQ(version("snapshot"), 2u);
}

TEST_F(test_rollback, test_targets_fast_forward_recovery) {
    init();
    add_listed_role(repo, "delegated");
    repo.publish({"delegated"});
    for (int i = 0; i < 99; ++i) repo.publish({"targets"});
    repo.publish({"snapshot", "timestamp"});
    ASSERT_EQ(refresh(), 0) << last_error_;
    ASSERT_EQ(version("targets"), 100u);
    repo.rotate_keys("snapshot");
    repo.published("targets").clear();
    repo.role("targets")["version"] = 1;
    repo.role("snapshot")["meta"].erase("delegated.json");
    repo.publish({"root", "targets", "snapshot", "timestamp"});
    EXPECT_EQ(refresh(), 0) << last_error_;
    EXPECT_EQ(version("targets"), 1u);
}

TEST_F(test_rollback, test_new_snapshot_fast_forward_recovery) {
    init();
    for (int i = 0; i < 99; ++i) repo.publish({"snapshot"});
    repo.publish({"timestamp"});
    ASSERT_EQ(refresh(), 0) << last_error_;
    ASSERT_EQ(version("snapshot"), 100u);
    repo.rotate_keys("snapshot");
    repo.rotate_keys("timestamp");
    repo.published("snapshot").clear();
    repo.role("snapshot")["version"] = 1;
    repo.publish({"root", "targets", "snapshot", "timestamp"});
    EXPECT_EQ(refresh(), 0) << last_error_;
    EXPECT_EQ(version("snapshot"), 1u);
}

TEST_F(test_rollback, test_new_timestamp_fast_forward_recovery) {
    init();
    for (int i = 0; i < 99; ++i) repo.publish({"timestamp"});
    ASSERT_EQ(refresh(), 0);
    ASSERT_EQ(version("timestamp"), 100u);
    repo.rotate_keys("timestamp");
    repo.published("timestamp").clear();
    repo.role("timestamp")["version"] = 1;
    repo.publish({"root", "timestamp"});
    EXPECT_EQ(refresh(), 0) << last_error_;
    EXPECT_EQ(version("timestamp"), 1u);
}

TEST_F(test_rollback, test_targets_rollback) {
    for (bool hashes : {false, true}) {
        SCOPED_TRACE(hashes ? "with hashes" : "basic");
        TearDown();
        SetUp();
        repo = Repository(now_seconds());
        std::ofstream(metadata() / "root.json", std::ios::binary) << repo.published("root").front();
        repo.with_hashes = hashes;
        repo.publish({"targets", "snapshot", "timestamp"});
        ASSERT_EQ(refresh(), 0);
        repo.published("targets").clear();
        repo.role("targets")["version"] = 1;
        repo.publish({"targets", "snapshot", "timestamp"});
        EXPECT_EQ(refresh(), 1);
        EXPECT_EQ(version("snapshot"), 2u);
        EXPECT_EQ(version("targets"), 2u);
    }
}

// ---- test_updater_key_rotations.py ----

struct MdVersion {
    std::vector<int> keys;
    std::uint64_t threshold;
    std::vector<int> sigs;
    bool res = true;
};

const std::map<std::string, std::vector<MdVersion>> kRootRotationCases = {
    {"1-of-1-key-rotation", {{{1}, 1, {1}}, {{2}, 1, {2, 1}}, {{2}, 1, {2}}}},
    {"1-of-1-key-rotation-unused-signatures", {{{1}, 1, {3, 1, 4}}, {{2}, 1, {3, 2, 1, 4}}, {{2}, 1, {3, 2, 4}}}},
    {"3-of-5-sign-with-different-keycombos",
     {{{0, 1, 2, 3, 4}, 3, {0, 2, 4}}, {{0, 1, 2, 3, 4}, 3, {0, 4, 1}}, {{0, 1, 2, 3, 4}, 3, {0, 1, 3}},
      {{0, 1, 2, 3, 4}, 3, {0, 1, 3}}}},
    {"3-of-5-one-key-rotated", {{{0, 1, 2, 3, 4}, 3, {0, 2, 4}}, {{0, 1, 3, 4, 5}, 3, {0, 4, 1}}}},
    {"3-of-5-one-key-rotated-with-intermediate-step",
     {{{0, 1, 2, 3, 4}, 3, {0, 2, 4}}, {{0, 1, 3, 4, 5}, 3, {0, 2, 4, 5}}, {{0, 1, 3, 4, 5}, 3, {0, 4, 5}}}},
    {"3-of-5-all-keys-rotated-with-intermediate-step",
     {{{0, 1, 2, 3, 4}, 3, {0, 2, 4}}, {{5, 6, 7, 8, 9}, 3, {0, 2, 4, 5, 6, 7}}, {{5, 6, 7, 8, 9}, 3, {5, 6, 7}}}},
    {"1-of-3-threshold-increase-to-2-of-3", {{{1, 2, 3}, 1, {1}}, {{1, 2, 3}, 2, {1, 2}}}},
    {"2-of-3-threshold-decrease-to-1-of-3", {{{1, 2, 3}, 2, {1, 2}}, {{1, 2, 3}, 1, {1, 2}}, {{1, 2, 3}, 1, {1}}}},
    {"1-of-2-threshold-increase-to-2-of-2", {{{1}, 1, {1}}, {{1, 2}, 2, {1, 2}}}},
    {"1-of-1-key-rotation-fail-not-signed-with-old-key", {{{1}, 1, {1}}, {{2}, 1, {2, 3, 4}, false}}},
    {"1-of-1-key-rotation-fail-not-signed-with-new-key", {{{1}, 1, {1}}, {{2}, 1, {1, 3, 4}, false}}},
    {"3-of-5-one-key-rotate-fails-not-signed-with-3-new-keys",
     {{{0, 1, 2, 3, 4}, 3, {0, 2, 4}}, {{0, 1, 3, 4, 5}, 3, {0, 2, 4}, false}}},
    {"3-of-5-one-key-rotate-fails-not-signed-with-3-old-keys",
     {{{0, 1, 2, 3, 4}, 3, {0, 2, 4}}, {{0, 1, 3, 4, 5}, 3, {0, 4, 5}, false}}},
    {"1-of-3-threshold-bump-to-2-of-3-fails-new-threshold-not-reached",
     {{{1, 2, 3}, 1, {1}}, {{1, 2, 3}, 2, {2}, false}}},
    {"2-of-3-threshold-decr-to-1-of-3-fails-old-threshold-not-eached",
     {{{1, 2, 3}, 2, {1, 2}}, {{1, 2, 3}, 1, {1}, false}}},
};

// Ten keys shared by all rotation cases, made once (key generation is the slow part).
const std::vector<UpdateKeyPair>& rotation_keys() {
    static const std::vector<UpdateKeyPair> keys = [] {
        std::vector<UpdateKeyPair> out;
        for (int i = 0; i < 10; ++i) out.push_back(generate_update_key_pair());
        return out;
    }();
    return keys;
}

TEST(test_updater_key_rotations, test_root_rotation) {
    for (const auto& [name, versions] : kRootRotationCases) {
        SCOPED_TRACE(name);
        on_fresh_client([&](Client& c) {
            c.init();
            // Root v1 as the first version says, published as the v1 the client starts from.
            for (std::size_t i = 0; i < versions.size(); ++i) {
                const MdVersion& v = versions[i];
                json& root = c.repo.role("root");
                root["roles"]["root"]["keyids"] = json::array();
                root["roles"]["root"]["threshold"] = v.threshold;
                for (int k : v.keys) c.repo.add_key("root", rotation_keys()[k], false);
                c.repo.signers("root").clear();
                for (int k : v.sigs) c.repo.signers("root")[key_id(rotation_keys()[k].public_key)] = rotation_keys()[k];
                if (i == 0) {
                    c.repo.published("root").clear();
                    c.repo.publish({"root"});
                    std::ofstream(c.metadata() / "root.json", std::ios::binary) << c.repo.published("root").front();
                    continue;
                }
                c.repo.publish({"root"});
            }
            const bool expected = versions.back().res;
            std::optional<std::string> initial = c.repo.published("root").front();
            try {
                TrustedState state(c.metadata(), *initial);
                state.refresh([&](const std::string& n, std::uint64_t m) { return c.fetch(n, m); }, now_seconds());
                EXPECT_TRUE(expected);
                EXPECT_EQ(c.version("root"), versions.size());
            } catch (const TrustError&) {
                EXPECT_FALSE(expected);
                EXPECT_EQ(c.version("root"), versions.size() - 1);  // every earlier version was trusted
            }
        });
    }
}

const std::map<std::string, MdVersion> kNonRootRotationCases = {
    {"1-of-1-key-rotation", {{2}, 1, {2}}},
    {"1-of-1-key-rotation-unused-signatures", {{1}, 1, {3, 1, 4}}},
    {"1-of-1-key-rotation-fail-not-signed-with-new-key", {{2}, 1, {1, 3, 4}, false}},
    {"3-of-5-one-key-signature-wrong-not-signed-with-3-expected-keys", {{0, 1, 3, 4, 5}, 3, {0, 2, 4}, false}},
    {"2-of-5-one-key-signature-mising-threshold-not-reached", {{0, 1, 3, 4, 5}, 3, {0, 4}, false}},
    {"3-of-5-sign-first-combo", {{0, 1, 2, 3, 4}, 3, {0, 2, 4}}},
    {"3-of-5-sign-second-combo", {{0, 1, 2, 3, 4}, 3, {0, 4, 1}}},
    {"3-of-5-sign-third-combo", {{0, 1, 2, 3, 4}, 3, {0, 1, 3}}},
    {"3-of-5-sign-fourth-combo", {{0, 1, 2, 3, 4}, 3, {1, 2, 3}}},
    {"3-of-5-sign-fifth-combo", {{0, 1, 2, 3, 4}, 3, {2, 3, 4}}},
};

TEST(test_updater_key_rotations, test_non_root_rotations) {
    for (const std::string role : {"timestamp", "snapshot", "targets"}) {
        for (const auto& [name, v] : kNonRootRotationCases) {
            SCOPED_TRACE(role + " " + name);
            on_fresh_client([&](Client& c) {
                c.init();
                json& root = c.repo.role("root");
                root["roles"][role]["keyids"] = json::array();
                root["roles"][role]["threshold"] = v.threshold;
                for (int k : v.keys) c.repo.add_key(role, rotation_keys()[k], false);
                c.repo.signers(role).clear();
                for (int k : v.sigs) c.repo.signers(role)[key_id(rotation_keys()[k].public_key)] = rotation_keys()[k];
                c.repo.publish({"root", "targets", "snapshot", "timestamp"});
                EXPECT_EQ(c.refresh(), v.res ? 0 : 1) << c.last_error_;
                EXPECT_EQ(c.version(role) == 2, v.res);
            });
        }
    }
}

// ---- the expected failures (tests/data/tuf_conformance.xfails) fail here ----

using ExpectedFailures = Client;

// test_keytype_and_scheme[ecdsa/…], [rsa/…] and test_static_repository: a key of another
// type counts for nothing, so a root that needs its signature is refused.
TEST_F(ExpectedFailures, other_key_types_never_verify) {
    init();
    json& root = repo.role("root");
    root["keys"]["ecdsa-key"] = {{"keytype", "ecdsa"}, {"scheme", "ecdsa-sha2-nistp256"},
                                 {"keyval", {{"public", "-----BEGIN PUBLIC KEY-----"}}}};
    root["roles"]["root"]["keyids"].push_back("ecdsa-key");
    root["roles"]["root"]["threshold"] = 2;
    repo.publish({"root"});
    edit_published("root", [](json& md) { md["signatures"].push_back({{"keyid", "ecdsa-key"}, {"sig", "3045"}}); });
    EXPECT_EQ(refresh(), 1);
    EXPECT_EQ(version("root"), 1u);
}

// The delegation cases: a target listed only by a delegated role is not found.
TEST_F(ExpectedFailures, delegated_targets_are_not_found) {
    init();
    add_listed_role(repo, "delegated");
    repo.role("delegated")["targets"]["delegatedpath/file"] = {{"length", 1}, {"hashes", {{"sha256", std::string(64, '0')}}}};
    repo.role("targets")["delegations"] = {{"keys", json::object()},
                                           {"roles", {{{"name", "delegated"}, {"keyids", json::array()},
                                                       {"threshold", 1}, {"terminating", false},
                                                       {"paths", {"delegatedpath/*"}}}}}};
    repo.publish({"delegated", "targets", "snapshot", "timestamp"});
    EXPECT_EQ(refresh(), 0) << last_error_;
    EXPECT_EQ(download("delegatedpath/file"), 1);
}

// ---- the limits of one refresh (not a case of the suite) ----

using Limits = Client;

// At most 1,024 new roots in one refresh; the next refresh goes on from there.
TEST_F(Limits, AtMost1024RootRotationsARefresh) {
    init();
    for (int i = 0; i < 1030; ++i) repo.publish({"root"});
    ASSERT_EQ(refresh(), 0) << last_error_;
    EXPECT_EQ(version("root"), 1025u);
    ASSERT_EQ(refresh(), 0) << last_error_;
    EXPECT_EQ(version("root"), 1031u);
}

// A metadata file longer than its limit (the fixed one, or the length the role above lists)
// is refused without being read on.
TEST_F(Limits, MetadataLongerThanItsLimitIsRefused) {
    init();
    ASSERT_EQ(refresh(), 0);
    repo.publish({"timestamp"});
    repo.published("timestamp").back() += std::string(kMaxTimestampBytes, ' ');
    EXPECT_EQ(refresh(), 1);
    EXPECT_EQ(version("timestamp"), 1u);

    repo.with_hashes = true;
    repo.publish({"snapshot"});
    repo.published("snapshot").back() += " ";  // one byte past the length the timestamp lists
    repo.publish({"timestamp"});
    EXPECT_EQ(refresh(), 1);
    EXPECT_EQ(version("snapshot"), 1u);
}

}  // namespace
}  // namespace krl::trust
