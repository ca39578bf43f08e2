// A test fixture for a studio's plug-ins from one file: the signed-in account of
// DevServerAccount, the catalogue's releases by product and version as `products` lists
// them, and machines of their own (a VST3 root each under the scratch folder) to export
// from and apply to. Linux only, as DevServerAccount.
#pragma once
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/dev_server_account.hpp"

namespace krl::test {

class StudioMachine : public DevServerAccount {
protected:
    // Signs in at a server started with `server_args`, reads the catalogue's releases and
    // starts on the machine `machine`. A failed step is a fatal failure of the test.
    // Call from the test's thread.
    void start_studio(std::vector<std::string> server_args, const std::string& machine) {
        start_signed_in(std::move(server_args));
        if (HasFatalFailure()) return;
        use_machine(machine);
        const auto run = krl({"invoke", "products", "{}"});
        ASSERT_EQ(run.status, 0) << run.err;
        const nlohmann::json answer = nlohmann::json::parse(run.out);
        for (const auto& p : answer["products"])
            for (const auto& r : p["history"])
                releases_[p["id"].get<std::string>()][r["version"].get<std::string>()] = r;
    }

    // The plug-in folders of one machine: a VST3 root of its own under the scratch folder.
    void use_machine(const std::string& name) {
        root_ = dir_ / name;
        env_.set("KRL_VST3_ROOT", root_.string());
    }
    std::filesystem::path plugins() const { return root_ / "Kavrel Audio"; }

    // What the current machine holds, as `products` reports it: id -> VST3 version.
    std::map<std::string, std::string> installed() {
        const auto run = krl({"invoke", "products", "{}"});
        EXPECT_EQ(run.status, 0) << run.err;
        std::map<std::string, std::string> found;
        const nlohmann::json answer = nlohmann::json::parse(run.out);
        for (const auto& p : answer["products"])
            if (p["installed"]["vst3"].is_string())
                found[p["id"].get<std::string>()] = p["installed"]["vst3"].get<std::string>();
        return found;
    }

    // A manifest entry of the catalogue's release (or a development link for "dev"); throws
    // std::out_of_range for a release the catalogue does not list.
    nlohmann::json entry(const std::string& id, const std::string& version) {
        if (version == "dev") return {{"id", id}, {"development", true}};
        return {{"id", id}, {"version", version}, {"sha256", releases_.at(id).at(version)["sha256"]}};
    }

    // Writes a manifest of these entries for the server under the scratch folder; gives its path.
    std::filesystem::path write_manifest(const nlohmann::json& products, const std::string& name = "manifest.json") {
        write_file(dir_ / name, nlohmann::json{{"server", server_->url()}, {"products", products}}.dump());
        return dir_ / name;
    }

    std::filesystem::path root_;
    std::map<std::string, std::map<std::string, nlohmann::json>> releases_;
};

}  // namespace krl::test
