// The client of the signed catalogue against the real development server, as a
// development build that trusts the server's development root: the `trusted` marks of
// `products`, the cost of an unchanged refresh, and a table of hostile servers against
// which `install` must install nothing and write nothing outside its work folder.
#include <gtest/gtest.h>

#include <future>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "manager/catalogue/catalogue.hpp"
#include "manager/install/install.hpp"
#include "manager/trust/catalogue_trust.hpp"
#include "manager/trust/metadata.hpp"
#include "support/dev_server_account.hpp"
#include "support/digest.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every file under a folder with the SHA-256 of its bytes, to see that nothing changed.
std::map<std::string, std::string> tree(const fs::path& folder) {
    std::map<std::string, std::string> out;
    if (!fs::exists(folder)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        out[fs::relative(entry.path(), folder).string()] =
            entry.is_regular_file() ? krl::test::sha256_hex(krl::test::read_file(entry.path())) : "";
    return out;
}

class SignedCatalogue : public krl::test::DevServerAccount {
protected:
    void SetUp() override { start_signed_in({}, "account/session.json"); }

    void command(const std::string& path) {
        httplib::Client client("127.0.0.1", server_->port());
        const auto res = client.Post(path);
        ASSERT_TRUE(res && res->status == 200) << path;
    }

    json product(const std::string& id) {
        const json answer = json::parse(krl::products());
        for (const auto& p : answer["products"])
            if (p["id"] == id) return p;
        return nullptr;
    }

    static krl::Release release_of(const json& j) { return *krl::read_release(j); }
};

TEST_F(SignedCatalogue, ProductsMarksEveryReleaseTheTargetsList) {
    const json answer = json::parse(krl::products());
    std::size_t releases = 0;
    for (const auto& p : answer["products"]) {
        for (const auto& r : p["history"]) {
            EXPECT_EQ(r["trusted"], true) << p["id"] << " " << r["version"];
            ++releases;
        }
        if (!p["latest"].is_null()) EXPECT_EQ(p["latest"]["trusted"], true);
    }
    EXPECT_GT(releases, 10u);
    // The member sits in byte order, between size and url.
    const std::string text = krl::products();
    EXPECT_NE(text.find("\"size\":"), std::string::npos);
    EXPECT_NE(text.find(",\"trusted\":true,\"url\":"), std::string::npos);
    // The kept metadata is in the account's own folder, per server.
    EXPECT_TRUE(fs::exists(krl::trust::trust_folder(server_->url()) / "targets.json"));
    EXPECT_EQ(krl::trust::trust_folder(server_->url()).parent_path().parent_path(), dir_ / "account");
}

TEST_F(SignedCatalogue, AnUnchangedRefreshCostsOneTimestampRequest) {
    const auto root = *krl::trust::built_in_root();
    std::uint64_t first = 0, unchanged = 0, changed = 0;
    krl::trust::refresh_targets(server_->url(), root, &first);
    krl::trust::refresh_targets(server_->url(), root, &unchanged);
    command("/dev/tuf/republish");
    krl::trust::refresh_targets(server_->url(), root, &changed);
    EXPECT_EQ(first, 4u);      // 2.root.json (none), timestamp, snapshot, targets
    EXPECT_EQ(unchanged, 2u);  // 2.root.json (none), timestamp
    EXPECT_EQ(changed, 4u);
}

TEST_F(SignedCatalogue, RootRotationIsFollowedAcrossRuns) {
    const auto root = *krl::trust::built_in_root();
    krl::trust::refresh_targets(server_->url(), root);
    command("/dev/tuf/rotate-root");
    command("/dev/tuf/rotate-root");
    krl::trust::refresh_targets(server_->url(), root);
    const json kept = json::parse(krl::test::read_file(krl::trust::trust_folder(server_->url()) / "root.json"));
    EXPECT_EQ(kept["signed"]["version"], 3);
    EXPECT_EQ(product("prism-eq")["latest"]["trusted"], true);
}

// The hostile servers: each row makes the server (or the page) lie in one way; `install`
// must refuse with the row's text, place nothing and leave nothing outside its work folder
// (which it removes).
TEST_F(SignedCatalogue, HostileServersInstallNothing) {
    const json prism = product("prism-eq");
    const json echo = product("echo-chamber").is_null() ? product(json::parse(krl::products())["products"][1]["id"])
                                                         : product("echo-chamber");
    ASSERT_TRUE(prism.is_object() && echo.is_object());
    const std::string good_zip = [&] {
        httplib::Client client("127.0.0.1", server_->port());
        const std::string url = prism["latest"]["url"];
        return client.Get(url.substr(url.find("/files/")))->body;
    }();
    std::string rehashed = good_zip;
    rehashed[rehashed.size() / 2] ^= 1;

    // A server of its own for the rows that need one: the plug-in re-hashed, metadata
    // without end, no signed metadata at all.
    krl::test::LoopbackServer evil;
    evil.server().Get("/files/prism.zip", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(rehashed, "application/zip");
    });
    evil.server().Get("/files/endless.zip", [&](const httplib::Request&, httplib::Response& res) {
        // The listed file, then bytes without end.
        res.set_chunked_content_provider("application/zip", [&](size_t offset, httplib::DataSink& sink) {
            if (offset == 0) return sink.write(good_zip.data(), good_zip.size());
            static const std::string block(65536, 'x');
            return sink.write(block.data(), block.size());
        });
    });
    evil.server().Get("/endless/v1/tuf/timestamp.json", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
            static const std::string block(65536, ' ');
            return sink.write(block.data(), block.size());
        });
    });
    evil.start();

    struct Row {
        std::string name;
        std::function<krl::Release()> arrange;  // sets the scene, gives what the page passes
        std::string text;
    };
    const std::vector<Row> rows = {
        {"a page-supplied url (another plug-in's file, its own checksum)",
         [&] {
             auto r = release_of(prism["latest"]);
             r.url = echo["latest"]["url"];
             r.sha256 = echo["latest"]["sha256"];
             r.size = echo["latest"]["size"];
             return r;
         },
         std::string(krl::trust::kNotListedText)},
        {"a page-supplied hash of a re-hashed plug-in on another server",
         [&] {
             auto r = release_of(prism["latest"]);
             r.url = evil.url() + "/files/prism.zip";
             r.sha256 = krl::test::sha256_hex(rehashed);
             return r;
         },
         std::string(krl::trust::kNotListedText)},
        {"an unsigned plug-in (a version the targets never listed)",
         [&] {
             auto r = release_of(prism["latest"]);
             r.version = "9.9.9";
             return r;
         },
         std::string(krl::trust::kNotListedText)},
        {"another system's release",
         [&] {
             auto r = release_of(prism["latest"]);
             r.platform = "windows";
             return r;
         },
         std::string(krl::trust::kNotListedText)},
        {"a listed release whose file goes on past its signed length",
         [&] {
             auto r = release_of(prism["latest"]);
             r.url = evil.url() + "/files/endless.zip";
             return r;
         },
         "download failed (the file is larger than " + std::to_string(good_zip.size()) + " bytes)"},
        {"a replayed older catalogue",
         [&] {
             command("/dev/tuf/republish");
             krl::products();
             command("/dev/tuf/replay?what=old");
             return release_of(prism["latest"]);
         },
         std::string(krl::trust::kRollbackText)},
        {"a new snapshot with old targets",
         [&] {
             command("/dev/tuf/republish");
             krl::products();
             command("/dev/tuf/replay?what=mixed");
             return release_of(prism["latest"]);
         },
         std::string(krl::trust::kRollbackText)},
        {"expired metadata",
         [&] {
             command("/dev/tuf/expire?role=timestamp");
             return release_of(prism["latest"]);
         },
         std::string(krl::trust::kExpiredText)},
        {"an endless timestamp",
         [&] {
             env_.set("KRL_SERVER", evil.url() + "/endless");
             return release_of(prism["latest"]);
         },
         std::string(krl::trust::kInvalidText)},
        {"a server without signed metadata",
         [&] {
             env_.set("KRL_SERVER", evil.url());
             return release_of(prism["latest"]);
         },
         std::string(krl::trust::kUnsignedServerText)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        env_.set("KRL_SERVER", server_->url());
        const krl::Release release = row.arrange();
        const auto vst3_before = tree(dir_ / "vst3");
        try {
            krl::install_plugin("prism-eq", release, [](std::uint64_t, std::uint64_t) {});
            ADD_FAILURE() << "installed";
        } catch (const krl::CommandError& e) {
            EXPECT_EQ(std::string(e.what()), row.text);
        }
        EXPECT_EQ(tree(dir_ / "vst3"), vst3_before);
        EXPECT_TRUE(tree(dir_ / "tmp").empty());
        // Nothing but the account's own folder (session and kept metadata), the server's
        // codes and the runtime folder exist in the scratch folder.
        for (const auto& entry : fs::directory_iterator(dir_ / ""))
            EXPECT_TRUE(std::set<std::string>({"account", "codes.txt", "run", "tmp", "vst3"})
                            .contains(entry.path().filename().string()))
                << entry.path();
    }
    // And the honest release installs after all that, once the server behaves again.
    env_.set("KRL_SERVER", server_->url());
    command("/dev/tuf/republish");
    const auto notes = krl::install_plugin("prism-eq", release_of(product("prism-eq")["latest"]),
                                           [](std::uint64_t, std::uint64_t) {});
    EXPECT_EQ(notes, std::vector<std::string>{"VST3 " + prism["latest"]["version"].get<std::string>()});
}

}  // namespace

namespace {

// The manager's own releases: the self-update asks the same targets.
TEST_F(SignedCatalogue, ManagerReleasesAreCheckedAgainstTheSameTargets) {
    httplib::Client client("127.0.0.1", server_->port());
    const json app = json::parse(client.Get("/v1/app")->body);
    std::size_t checked = 0;
    for (const auto& r : app["releases"]) {
        const krl::Release release = release_of(r);
        EXPECT_EQ(krl::trust::require_listed_app(release), release.size);
        krl::Release forged = release;
        forged.sha256 = std::string(64, 'a');
        EXPECT_THROW(krl::trust::require_listed_app(forged), krl::CommandError);
        ++checked;
    }
    EXPECT_GT(checked, 0u);
}

// The conformance suite's client interface, as the suite runs it, over this server.
TEST_F(SignedCatalogue, TufClientCommandSpeaksTheConformanceInterface) {
    const std::string krl = krl::test::built_program("krl").string();
    const std::string metadata = (dir_ / "tuf" / "metadata").string(), targets = (dir_ / "tuf" / "targets").string();
    const std::string url = server_->url() + "/v1/tuf";
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {krl, "tuf-client", "--metadata-dir", metadata});
        return krl::test::run_program(args);
    };
    ASSERT_EQ(run({"init", (fs::path(KRL_SOURCE_DIR) / "devserver" / "dev-root.json").string()}).status, 0);
    auto result = run({"--metadata-url", url, "refresh"});
    ASSERT_EQ(result.status, 0) << result.err;
    for (std::string role : {"root", "timestamp", "snapshot", "targets"})
        EXPECT_TRUE(fs::exists(fs::path(metadata) / (role + ".json"))) << role;
    result = run({"--metadata-url", url, "--target-name", "plugins/prism-eq/2.1.0/linux.zip", "--target-base-url",
                  url + "/targets", "--target-dir", targets, "download"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(fs::file_size(fs::path(targets) / "plugins%2Fprism-eq%2F2.1.0%2Flinux.zip"),
              product("prism-eq")["history"][0]["size"].get<std::uint64_t>());
    result = run({"--metadata-url", url, "--target-name", "plugins/prism-eq/9.9.9/linux.zip", "--target-base-url",
                  url + "/targets", "--target-dir", targets, "download"});
    EXPECT_EQ(result.status, 1);
    command("/dev/tuf/republish");
    command("/dev/tuf/replay?what=old");
    result = run({"--metadata-url", url, "refresh"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("older than"), std::string::npos) << result.err;
}

}  // namespace

namespace {

// Commands are not serialised: refreshes at once (a background check and one by hand)
// share the kept folder and must each end with whole files.
TEST_F(SignedCatalogue, RefreshesAtOnceKeepWholeFiles) {
    const auto root = *krl::trust::built_in_root();
    for (int round = 0; round < 5; ++round) {
        command("/dev/tuf/republish");
        std::vector<std::future<krl::trust::Targets>> runs;
        for (int i = 0; i < 4; ++i)
            runs.push_back(std::async(std::launch::async,
                                      [&] { return krl::trust::refresh_targets(server_->url(), root); }));
        for (auto& run : runs) EXPECT_NO_THROW(run.get());
    }
    for (const auto& entry : fs::directory_iterator(krl::trust::trust_folder(server_->url())))
        EXPECT_EQ(entry.path().extension(), ".json") << entry.path();
    EXPECT_NO_THROW(krl::trust::refresh_targets(server_->url(), root));
}

}  // namespace
