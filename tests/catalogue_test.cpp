// The products command against a real server on loopback and real plug-in folders.
#include <atomic>
#include <gtest/gtest.h>

#include "catalogue.hpp"
#include "command_error.hpp"
#include "platform.hpp"
#include "session.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using krl::test::write_file;

// This build's platform as the catalogue spells it ("windows", "linux"), and the same word
// with a capital, which the catalogue does not count as this platform.
const std::string kPlatform(krl::platform::platform_name());
const std::string kPlatformCapitalised = std::string(1, static_cast<char>(kPlatform[0] - 'a' + 'A')) + kPlatform.substr(1);

std::string release_text(const std::string& version, const std::string& platform, const std::string& extra = "") {
    return R"({"version":")" + version + R"(","platform":")" + platform +
           R"(","url":"http://127.0.0.1:1/)" + version + R"(.zip","sha256":"AB","size":10)" + extra + "}";
}

void make_bundle(const fs::path& bundle, const std::string& version) {
    write_file(bundle / "Contents" / "Resources" / "moduleinfo.json", R"({"Version": ")" + version + R"("})");
}

class CatalogueTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.server().Get("/v1/products", [this](const httplib::Request& req, httplib::Response& res) {
            ++requests_;
            if (req.get_header_value("Authorization") != "Bearer tok-1") {
                res.status = 401;
                res.set_content(R"({"detail":{"message":"the session has ended: sign in again"}})", "application/json");
                return;
            }
            res.set_content(answer_, "application/json");
        });
        server_.start();
        env_.set("KRL_SERVER", server_.url())
            .set("KRL_SESSION_FILE", (dir_ / "session.json").string())
            .set("KRL_VST3_ROOT", (dir_ / "vst3").string())
            .unset("KRL_VST3_DIR")
            .unset("KRL_AU_DIR");
        krl::save_session({server_.url(), "ann@example.com", "tok-1"});
    }

    json product_named(const json& result, const std::string& id) {
        for (const auto& p : result["products"])
            if (p["id"] == id) return p;
        return nullptr;
    }

    krl::test::ScratchDir dir_;
    krl::test::EnvGuard env_;
    krl::test::LoopbackServer server_;
    std::string answer_;
    std::atomic<int> requests_{0};
};

TEST_F(CatalogueTest, KeepsThisPlatformsReadableReleasesInServerOrder) {
    answer_ = R"({"products":[{"id":"vise","name":"Vise","category":"Dynamics","description":"Bus compressor",
        "releases":[)" + release_text("1.2.0", "macos") + "," + release_text("1.0.0", kPlatform, R"(,"downloads":9)") +
              "," + release_text("1.1.0", kPlatform, R"(,"notes":"n","created":5,"signature":"s")") + "," +
              release_text("0.9.0", kPlatformCapitalised) + "," + release_text("0.8.0", kPlatform + " ") + "," +
              R"({"version":"0.7.0","platform":")" + kPlatform + R"(","url":"u","size":1})" + "," +
              release_text("0.6.0", kPlatform, R"(,"size":-1)") + "," +
              release_text("0.5.0", kPlatform, R"(,"size":10)") + "," + R"("not a release")" + R"(]}]})";
    const auto result = krl::products();
    ASSERT_EQ(result["products"].size(), 1u);
    const auto& vise = result["products"][0];
    std::vector<std::string> versions;
    for (const auto& r : vise["history"]) versions.push_back(r["version"]);
    EXPECT_EQ(versions, (std::vector<std::string>{"1.0.0", "1.1.0"}));
    EXPECT_EQ(vise["latest"], vise["history"][0]);
    EXPECT_EQ(vise["history"][0].dump(),
              R"({"created":0,"notes":"","platform":")" + kPlatform + R"(","sha256":"AB","signature":"","size":10,)"
              R"("url":"http://127.0.0.1:1/1.0.0.zip","version":"1.0.0"})");
    EXPECT_EQ(vise["history"][1]["signature"], "s");
}

TEST_F(CatalogueTest, MalformedProductsShortenTheirRecords) {
    answer_ = R"({"products":[{"id":"bare"},{"id":"soon","name":"Soon","releases":[)" + release_text("1.0.0", "macos") +
              R"(]},{"id":"odd","releases":{"a":1},"name":5,"category":null},7]})";
    const auto result = krl::products();
    EXPECT_EQ(result.dump(),
              R"({"email":"ann@example.com","products":[)"
              R"({"category":"","description":"","history":[],"id":"bare","installed":{"au":null,"vst3":null},"latest":null,"name":"bare"},)"
              R"({"category":"","description":"","history":[],"id":"soon","installed":{"au":null,"vst3":null},"latest":null,"name":"Soon"},)"
              R"({"category":"","description":"","history":[],"id":"odd","installed":{"au":null,"vst3":null},"latest":null,"name":"odd"},)"
              R"({"category":"","description":"","history":[],"id":"","installed":{"au":null,"vst3":null},"latest":null,"name":""}]})");
    for (const std::string answer : {R"({})", R"({"products":{}})", R"([1,2])"}) {
        answer_ = answer;
        EXPECT_EQ(krl::products().dump(), R"({"email":"ann@example.com","products":[]})") << answer;
    }
    answer_ = R"({"products":[{"id":"rep","releases":[)" + release_text("2.0.0", kPlatform, R"(,"size":3)") + "," +
              release_text("1.0.0", kPlatform) + "]}]}";
    EXPECT_EQ(krl::products()["products"][0]["latest"]["version"], "1.0.0");  // the repeated size made 2.0.0 unreadable
}

TEST_F(CatalogueTest, InstalledVersionsComeFromTheFolders) {
    answer_ = R"({"products":[{"id":"vise"},{"id":"tilt"},{"id":"ember"},{"id":"gate"},{"id":"none"}]})";
    const auto root = dir_ / "vst3";
    const auto folder = root / "Kavrel Audio";
    make_bundle(folder / "vise.vst3", "3.0.1");  // in both places: the folder wins
    make_bundle(root / "vise.vst3", "2.0.0");
    make_bundle(root / "tilt.vst3", "1.1.0");    // legacy only
    make_bundle(folder / "gate.component", "1.4.2");
    const auto result = krl::products();
    const std::vector<std::tuple<std::string, json, json>> expected = {
        {"vise", "3.0.1", nullptr}, {"tilt", "1.1.0", nullptr}, {"ember", nullptr, nullptr},
        {"gate", nullptr, "1.4.2"}, {"none", nullptr, nullptr},
    };
    for (const auto& [id, vst3, au] : expected) {
        const auto p = product_named(result, id);
        EXPECT_EQ(p["installed"]["vst3"], vst3) << id;
        EXPECT_EQ(p["installed"]["au"], au) << id;
    }
    env_.set("KRL_VST3_DIR", folder.string());  // no legacy location any more
    EXPECT_EQ(product_named(krl::products(), "tilt")["installed"]["vst3"], nullptr);
}

TEST_F(CatalogueTest, ADevelopmentLinkInTheFolderIsDevEvenOverAnOlderBundle) {
    answer_ = R"({"products":[{"id":"ember"}]})";
    const auto root = dir_ / "vst3";
    make_bundle(root / "ember.vst3", "2.1.5");  // legacy, but a development link stands in the folder
    fs::create_directories(root / "Kavrel Audio");
    KRL_REQUIRE_LINK(krl::test::make_folder_link(root / "Kavrel Audio" / "ember.vst3", dir_ / "ember-build"));
    EXPECT_EQ(product_named(krl::products(), "ember")["installed"]["vst3"], "dev");
}

TEST_F(CatalogueTest, FailuresBeforeAndFromTheServer) {
    answer_ = R"({"products":[]})";
    krl::forget_session();
    try {
        krl::products();
        ADD_FAILURE() << "no error without a session";
    } catch (const krl::CommandError& e) {
        EXPECT_STREQ(e.what(), "sign in first");
    }
    EXPECT_EQ(requests_, 0);
    krl::save_session({server_.url(), "ann@example.com", "tok-old"});
    try {
        krl::products();
        ADD_FAILURE() << "no error for a rejected token";
    } catch (const krl::CommandError& e) {
        EXPECT_STREQ(e.what(), "the session has ended: sign in again");
    }
    EXPECT_FALSE(fs::exists(dir_ / "session.json"));
}

TEST_F(CatalogueTest, TwoCallsThroughKrlGiveTheSameBytes) {
    answer_ = R"({"products":[{"id":"vise","name":"Vise","releases":[)" + release_text("3.0.1", kPlatform) + "," +
              release_text("3.0.0", kPlatform) + R"(]},{"id":"tilt","name":"Tilt","releases":[]}]})";
    make_bundle(dir_ / "vst3" / "Kavrel Audio" / "vise.vst3", "3.0.0");
    const auto krl = krl::test::built_program("krl").string();
    const auto first = krl::test::run_program({krl, "invoke", "products"});
    const auto second = krl::test::run_program({krl, "invoke", "products"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, second.out);
    EXPECT_EQ(first.out.substr(0, 77),
              R"({"email":"ann@example.com","products":[{"category":"","description":"","histo)");
    EXPECT_EQ(json::parse(first.out)["products"][0]["installed"]["vst3"], "3.0.0");
}

}  // namespace
