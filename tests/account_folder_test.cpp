// Plug-ins in the account's own VST3 folder: where they go on each system, how the list
// tells the copies apart, and that each copy is removed on its own.
#include <gtest/gtest.h>

#include "manager/base/command_error.hpp"
#include "manager/catalogue/catalogue.hpp"
#include "manager/install/install.hpp"
#include "manager/install/plugin_folders.hpp"
#include "manager/install/uninstall.hpp"
#include "platform/platform.hpp"
#include "support/archive_maker.hpp"
#include "support/catalogue_records.hpp"
#include "support/digest.hpp"
#include "support/installed_oracle.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;

class AccountFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.server().Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            auto it = files_.find(req.matches[1]);
            if (it == files_.end()) res.status = 404;
            else res.set_content(it->second, "application/zip");
        });
        server_.start();
        fs::create_directories(dir_ / "tmp");
        krl::test::use_runtime_dir(env_, dir_ / "run");
        env_.set("TMPDIR", (dir_ / "tmp").string())
            .set("TMP", (dir_ / "tmp").string())
            .set("HOME", (dir_ / "home").string())
            .set("LOCALAPPDATA", (dir_ / "local").string())
            .set("KRL_VST3_ROOT", (dir_ / "vst3").string())
            .unset("KRL_VST3_DIR")
            .unset("KRL_AU_DIR");
    }

    // The folder hosts scan for the account's own plug-ins, as each system documents it.
    fs::path own_folder() const {
#ifdef _WIN32
        return dir_ / "local" / "Programs" / "Common" / "VST3" / "Kavrel Audio";
#else
        return dir_ / "home" / ".vst3" / "Kavrel Audio";
#endif
    }
    fs::path shared_folder() const { return dir_ / "vst3" / "Kavrel Audio"; }

    krl::Release serve(const std::string& product, const std::string& version) {
        const std::string name = product + "-" + version + ".zip";
        files_[name] = krl::test::archive_bytes(krl::test::bundle_entries(product, version));
        krl::Release release;
        release.version = version;
        release.platform = std::string(krl::platform::platform_name());
        release.url = server_.url() + "/files/" + name;
        release.sha256 = krl::test::sha256_hex(files_[name]);
        release.size = files_[name].size();
        return release;
    }

    krl::InstalledVersions scanned(const std::string& product) const {
        return krl::InstalledScan(krl::plugin_dirs()).find(product);
    }

    krl::test::ScratchDir dir_;
    krl::test::EnvGuard env_;
    krl::test::LoopbackServer server_;
    std::map<std::string, std::string> files_;
};

TEST_F(AccountFolderTest, EachPlaceKeepsItsCopyAndTheListTellsThemApart) {
    const auto none = [](std::uint64_t, std::uint64_t) {};
    EXPECT_EQ(krl::install_plugin("vise", serve("vise", "2.0.0"), none, krl::PluginPlace::this_account),
              std::vector<std::string>{"VST3 2.0.0"});
    EXPECT_EQ(krl::installed_version(own_folder() / "vise.vst3"), "2.0.0");
    EXPECT_FALSE(fs::exists(shared_folder()));

    auto only_mine = scanned("vise");
    EXPECT_EQ(only_mine[krl::kVst3Format].all, std::nullopt);
    EXPECT_EQ(only_mine[krl::kVst3Format].account, "2.0.0");
    EXPECT_EQ(krl::test::find_installed("vise", krl::plugin_dirs()), only_mine);

    EXPECT_EQ(krl::install_plugin("vise", serve("vise", "1.0.0"), none), std::vector<std::string>{"VST3 1.0.0"});
    auto both = scanned("vise");
    EXPECT_EQ(both[krl::kVst3Format].all, "1.0.0");
    EXPECT_EQ(both[krl::kVst3Format].account, "2.0.0");
    EXPECT_EQ(krl::test::find_installed("vise", krl::plugin_dirs()), both);

    // The result as the page reads it: installed.vst3 is the copy hosts load first (the
    // account's own); copies names both.
    krl::Product product;
    product.id = "vise";
    product.installed = both;
    const auto duplicate = krl::products_text("me@example.org", {product});
    EXPECT_NE(duplicate.find(R"("copies":[{"place":"all","version":"1.0.0"},{"place":"account","version":"2.0.0"}])"),
              std::string::npos) << duplicate;
    EXPECT_NE(duplicate.find(R"("installed":{"au":null,"vst3":"2.0.0"})"), std::string::npos) << duplicate;
    product.installed = only_mine;
    const auto alone = krl::products_text("me@example.org", {product});
    EXPECT_NE(alone.find(R"("copies":[{"place":"account","version":"2.0.0"}])"), std::string::npos) << alone;
    EXPECT_NE(alone.find(R"("installed":{"au":null,"vst3":"2.0.0"})"), std::string::npos) << alone;
    product.installed = {};
    product.installed[krl::kVst3Format].all = "1.0.0";
    EXPECT_EQ(krl::products_text("me@example.org", {product}).find("copies"), std::string::npos);

    EXPECT_EQ(krl::uninstall_plugin("vise", krl::PluginPlace::this_account), std::vector<std::string>{"VST3 removed"});
    EXPECT_FALSE(fs::exists(own_folder() / "vise.vst3"));
    EXPECT_EQ(krl::installed_version(shared_folder() / "vise.vst3"), "1.0.0");
    EXPECT_EQ(krl::uninstall_plugin("vise", krl::PluginPlace::this_account), std::vector<std::string>{});

    EXPECT_EQ(krl::install_plugin("vise", serve("vise", "2.0.0"), none, krl::PluginPlace::this_account),
              std::vector<std::string>{"VST3 2.0.0"});
    EXPECT_EQ(krl::uninstall_plugin("vise", krl::PluginPlace::all_accounts), std::vector<std::string>{"VST3 removed"});
    EXPECT_EQ(krl::installed_version(own_folder() / "vise.vst3"), "2.0.0");
    EXPECT_EQ(krl::install_plugin("vise", serve("vise", "1.0.0"), none), std::vector<std::string>{"VST3 1.0.0"});
    // No place: every copy goes.
    EXPECT_EQ(krl::uninstall_plugin("vise"), (std::vector<std::string>{"VST3 removed", "VST3 removed"}));
    EXPECT_FALSE(fs::exists(own_folder() / "vise.vst3"));
    EXPECT_FALSE(fs::exists(shared_folder() / "vise.vst3"));
}

TEST_F(AccountFolderTest, AFolderSetByKrlVst3DirServesBothPlaces) {
    env_.set("KRL_VST3_DIR", (dir_ / "set").string());
    const auto none = [](std::uint64_t, std::uint64_t) {};
    EXPECT_EQ(krl::install_plugin("vise", serve("vise", "2.0.0"), none, krl::PluginPlace::this_account),
              std::vector<std::string>{"VST3 2.0.0"});
    EXPECT_EQ(krl::installed_version(dir_ / "set" / "vise.vst3"), "2.0.0");
    EXPECT_FALSE(fs::exists(own_folder()));
    const auto installed = scanned("vise");
    EXPECT_EQ(installed[krl::kVst3Format].all, "2.0.0");
    EXPECT_EQ(installed[krl::kVst3Format].account, std::nullopt);
}

}  // namespace
