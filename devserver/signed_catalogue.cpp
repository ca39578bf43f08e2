#include "signed_catalogue.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "manager/text/hex.hpp"
#include "manager/trust/repository.hpp"

namespace krl::devserver {
namespace {

using nlohmann::json;

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

UpdateKeyPair pair_of(const json& keys, const std::string& name) {
    const auto seed = decode_hex(keys.at(name).get<std::string>());
    if (!seed || seed->size() != 32) throw std::runtime_error("the key " + name + " is not 64 hexadecimal digits");
    UpdateKeyPair pair;
    std::copy(seed->begin(), seed->end(), pair.private_key.begin());
    pair.public_key = public_key_of(pair.private_key);
    return pair;
}

trust::Repository make_repository(const std::filesystem::path& keys_file) {
    std::ifstream in(keys_file);
    if (!in) throw std::runtime_error("cannot read " + keys_file.string());
    const json keys = json::parse(in);
    std::map<std::string, std::vector<UpdateKeyPair>> pairs;
    pairs["root"] = {pair_of(keys, "root1"), pair_of(keys, "root2"), pair_of(keys, "root3")};
    for (const std::string role : {"targets", "snapshot", "timestamp"}) pairs[role] = {pair_of(keys, role)};
    return trust::Repository(now_seconds(), 86400, pairs, 2);
}

constexpr std::int64_t kDay = 86400;

}  // namespace

std::string plugin_target_path(const std::string& id, const std::string& version, const std::string& platform) {
    return "plugins/" + id + "/" + version + "/" + platform + ".zip";
}

std::string app_target_path(const std::string& version, const std::string& platform) {
    return "app/" + version + "/" + platform;
}

SignedCatalogue::SignedCatalogue(const std::filesystem::path& keys_file, const Catalogue& catalogue)
    : catalogue_(catalogue), repo_(make_repository(keys_file)) {
    const std::int64_t now = now_seconds();
    // Root 1 is fixed (Ed25519 signatures are deterministic), so builds can carry it.
    repo_.role("root")["expires"] = "2036-01-01T00:00:00Z";
    repo_.published("root").clear();
    repo_.publish({"root"});
    for (const auto& plugin : catalogue.plugins())
        for (const auto& release : plugin.releases)
            if (const ReleaseFile* file = catalogue.file(release.path)) {
                const auto target = plugin_target_path(plugin.id, release.version, release.platform);
                repo_.add_target_digest(target, file->size, file->sha256);
                files_[target] = release.path;
                // The list of the archive's files, signed with it, so that an update can
                // trust each file's digest as it trusts the archive's.
                if (const ReleaseFile* list = release.files_path.empty() ? nullptr : catalogue.file(release.files_path)) {
                    const auto list_target = target.substr(0, target.size() - 4) + ".files.json";
                    repo_.add_target_digest(list_target, list->size, list->sha256);
                    files_[list_target] = release.files_path;
                }
            }
    for (const auto& release : catalogue.app_releases())
        if (const ReleaseFile* file = catalogue.file(release.path)) {
            const auto target = app_target_path(release.version, release.platform);
            repo_.add_target_digest(target, file->size, file->sha256);
            files_[target] = release.path;
        }
    repo_.role("targets")["expires"] = trust::expiry_text(now + 90 * kDay);
    repo_.role("snapshot")["expires"] = trust::expiry_text(now + 7 * kDay);
    repo_.role("timestamp")["expires"] = trust::expiry_text(now + kDay);
    repo_.publish({"targets", "snapshot", "timestamp"});
}

std::string SignedCatalogue::first_root() const {
    std::lock_guard lock(mutex_);
    return const_cast<trust::Repository&>(repo_).published("root").front();
}

void SignedCatalogue::add_routes(httplib::Server& server, std::function<void(const std::string&)> say) {
    server.Get(R"(/v1/tuf/([0-9a-z.]+\.json))", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        const std::string name = req.matches[1];
        auto bytes = name == "timestamp.json" && !replayed_timestamp_.empty() ? std::optional(replayed_timestamp_)
                                                                               : repo_.fetch(name);
        if (!bytes) {
            res.status = 404;
            res.set_content(R"({"detail":{"message":"not found"}})", "application/json");
            return;
        }
        res.set_content(*bytes, "application/json");
    });
    server.Get(R"(/v1/tuf/targets/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        // <dir>/<sha256>.<file>: the file of target <dir>/<file> when its digest is that.
        const std::string name = req.matches[1];
        const auto slash = name.rfind('/');
        const std::string dir = slash == std::string::npos ? "" : name.substr(0, slash + 1);
        const std::string last = name.substr(dir.size());
        const auto dot = last.find('.');
        const std::string target = dir + (dot == std::string::npos ? last : last.substr(dot + 1));
        const auto it = files_.find(target);
        const ReleaseFile* file = it == files_.end() ? nullptr : catalogue_.file(it->second);
        if (!file || dot == std::string::npos || last.substr(0, dot) != file->sha256) {
            res.status = 404;
            return;
        }
        if (!file->disk_file.empty()) {
            std::ifstream in(file->disk_file, std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            res.set_content(bytes.str(), file->content_type);
        } else {
            res.set_content(file->bytes, file->content_type);
        }
    });
    auto done = [](httplib::Response& res) { res.set_content("{}", "application/json"); };

    server.Post("/dev/tuf/rotate-root", [this, say, done](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        // The third root key is replaced; the new root is signed by the old keys and the new.
        const auto fresh = generate_update_key_pair();
        json& root = repo_.role("root");
        const std::string old_id = root["roles"]["root"]["keyids"].back();
        auto old_signer = repo_.signers("root")[old_id];
        root["roles"]["root"]["keyids"].erase(root["roles"]["root"]["keyids"].size() - 1);
        repo_.add_key("root", fresh);
        repo_.publish({"root"});
        repo_.signers("root").erase(old_id);
        say("krl-devserver: root rotated to version " + std::to_string(root["version"].get<int>()));
        done(res);
    });

    server.Post("/dev/tuf/expire", [this, say, done](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        const std::string role = req.get_param_value("role");
        if (role != "timestamp" && role != "snapshot" && role != "targets") {
            res.status = 400;
            return;
        }
        repo_.role(role)["expires"] = trust::expiry_text(now_seconds() - kDay);
        std::vector<std::string> chain;
        if (role == "targets") chain = {"targets", "snapshot", "timestamp"};
        else if (role == "snapshot") chain = {"snapshot", "timestamp"};
        else chain = {"timestamp"};
        repo_.publish(chain);
        say("krl-devserver: " + role + " expired");
        done(res);
    });

    server.Post("/dev/tuf/republish", [this, say, done](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        replayed_timestamp_.clear();
        const std::int64_t now = now_seconds();
        repo_.role("targets")["expires"] = trust::expiry_text(now + 90 * kDay);
        repo_.role("snapshot")["expires"] = trust::expiry_text(now + 7 * kDay);
        repo_.role("timestamp")["expires"] = trust::expiry_text(now + kDay);
        repo_.publish({"targets", "snapshot", "timestamp"});
        say("krl-devserver: targets, snapshot and timestamp published again");
        done(res);
    });

    server.Post("/dev/tuf/replay", [this, say, done](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        const std::string what = req.get_param_value("what");
        if (what == "old") {
            replayed_timestamp_ = repo_.published("timestamp").front();
        } else if (what == "mixed") {
            // A new snapshot that names the first targets again, with a timestamp for it.
            repo_.role("snapshot")["meta"]["targets.json"]["version"] = 1;
            repo_.publish({"snapshot", "timestamp"});
        } else {
            res.status = 400;
            return;
        }
        say("krl-devserver: replaying " + what + " metadata");
        done(res);
    });
}

}  // namespace krl::devserver
