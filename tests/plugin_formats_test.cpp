// Every plug-in format the manager knows, taken from its table rather than named here: each
// one's bundles are found by the one-pass scan and by path, written under the format's member
// of the `installed` object, removed by uninstall, and its presets found, whether the format
// shares its folder with another or has one of its own.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "manager/base/settings.hpp"
#include "manager/catalogue/catalogue.hpp"
#include "manager/install/plugin_folders.hpp"
#include "manager/install/plugin_formats.hpp"
#include "manager/install/uninstall.hpp"
#include "manager/presets/presets.hpp"
#include "manager/text/unicode_text.hpp"
#include "support/installed_oracle.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Writes no Info.plist, so the version can only come from moduleinfo.json. The version is pasted
// in unescaped and must not contain quotes or backslashes.
void make_bundle(const fs::path& bundle, const std::string& version) {
    krl::test::write_file(bundle / "Contents" / "Resources" / "moduleinfo.json", R"({"Version": ")" + version + R"("})");
}

// A version of its own for each format and place, so that a bundle reported under another
// format's name, or the shared copy for the account's, shows.
std::string version_of(std::size_t format, bool account) {
    // For the format at index 1 the shared copy is "1.1.0" and the account's copy "2.1.0".
    return std::to_string(account ? 2 : 1) + "." + std::to_string(format) + ".0";
}

class PluginFormatsTest : public ::testing::Test {
protected:
    // Runs before each test of the fixture and points the home, settings and temporary folders
    // into the scratch folder, under both their POSIX and Windows names. Without this the tests
    // would read, and uninstall would delete from, the real account's folders.
    void SetUp() override {
        // The temporary folder has to exist before the variables name it, as the standard
        // library's lookup of it fails on a missing folder.
        fs::create_directories(dir_ / "tmp");
        krl::test::use_runtime_dir(env_, dir_ / "run");
        env_.set("TMPDIR", (dir_ / "tmp").string())
            .set("TMP", (dir_ / "tmp").string())
            .set("HOME", (dir_ / "home").string())
            .set("USERPROFILE", (dir_ / "home").string())
            .set("APPDATA", (dir_ / "roaming").string())
            .set("LOCALAPPDATA", (dir_ / "local").string())
            .set("KRL_VST3_ROOT", (dir_ / "vst3").string())
            .unset("XDG_CONFIG_HOME")
            .unset("KRL_VST3_DIR")
            .unset("KRL_AU_DIR");
    }

    // Declared before the guard, so it is destroyed after it and the folder outlives the
    // environment that points into it.
    krl::test::ScratchDir dir_;
    krl::test::EnvGuard env_;
};

TEST_F(PluginFormatsTest, EveryFormatIsScannedReportedAndRemovedWhereverItsFolderLies) {
    const auto& formats = krl::plugin_formats();
    // The first setting lets AU share the VST3 folder, where only the suffix tells bundles apart;
    // the second gives AU a folder of its own.
    const std::vector<std::pair<std::string, std::map<std::string, std::string>>> settings = {
        {"folders as the system has them (AU beside VST3)", {}},
        {"a folder of its own for AU", {{"KRL_AU_DIR", (dir_ / "au").string()}}},
    };
    for (const auto& [why, setting] : settings) {
        SCOPED_TRACE(why);
        krl::test::EnvGuard env;
        for (const auto& [name, value] : setting) env.set(name, value);
        // Read after the variables are set, because the folders follow the environment.
        const krl::PluginDirs dirs = krl::plugin_dirs();
        std::vector<std::string> removed;
        std::vector<std::string> removed_from_account;
        for (std::size_t f = 0; f < formats.size(); ++f) {
            make_bundle(dirs.folders[f] / ("vise" + std::string(formats[f].suffix)), version_of(f, false));
            // Collected in table order, as the list uninstall returns is later compared element by
            // element.
            removed.push_back(std::string(formats[f].label) + " removed");
            if (auto mine = formats[f].account_folder()) {
                make_bundle(*mine / ("vise" + std::string(formats[f].suffix)), version_of(f, true));
                removed_from_account.push_back(std::string(formats[f].label) + " removed");
            }
        }
        // Without at least one account folder, the account half of the checks below would pass
        // without testing anything.
        ASSERT_FALSE(removed_from_account.empty()) << "no format has a folder of the account's own here";

        const krl::InstalledVersions scanned = krl::InstalledScan(dirs).find("vise");
        // The lookup by path must agree with the one-pass scan on the same folders.
        EXPECT_EQ(krl::test::find_installed("vise", dirs), scanned);
        krl::Product product;
        product.id = "vise";
        product.installed = scanned;
        const json installed = json::parse(krl::products_text("me@example.org", {product}))["products"][0]["installed"];
        std::set<std::string> members;
        for (const auto& [member, value] : installed.items()) members.insert(member);
        // The count rules out extra members, and the loop below checks that each expected one is
        // present.
        EXPECT_EQ(members.size(), formats.size()) << installed;
        for (std::size_t f = 0; f < formats.size(); ++f) {
            SCOPED_TRACE(formats[f].label);
            const bool own = formats[f].account_folder().has_value();
            EXPECT_EQ(scanned.formats[f].all, version_of(f, false));
            // A format with no account folder must report no account copy, not the shared version
            // again.
            EXPECT_EQ(scanned.formats[f].account, own ? std::optional(version_of(f, true)) : std::nullopt);
            // The member is the copy the account's hosts load: its own when it has one.
            const std::string member(formats[f].member);
            ASSERT_TRUE(installed.contains(member)) << installed;
            // For index 0 this is "2.0.0" when the format has an account folder and "1.0.0" when
            // it has none.
            EXPECT_EQ(installed[member], version_of(f, own)) << installed;
        }

        // All shared copies are expected first, then the account's, each group in table order.
        removed.insert(removed.end(), removed_from_account.begin(), removed_from_account.end());
        EXPECT_EQ(krl::uninstall_plugin("vise"), removed);
        for (std::size_t f = 0; f < formats.size(); ++f) {
            EXPECT_FALSE(fs::exists(dirs.folders[f] / ("vise" + std::string(formats[f].suffix)))) << formats[f].label;
            if (auto mine = formats[f].account_folder()) {
                EXPECT_FALSE(fs::exists(*mine / ("vise" + std::string(formats[f].suffix)))) << formats[f].label;
            }
        }
        // A fresh scan must find nothing at all, which also leaves the folders clear for the next
        // setting.
        EXPECT_EQ(krl::InstalledScan(krl::plugin_dirs()).find("vise"), krl::InstalledVersions{});
    }
}

TEST_F(PluginFormatsTest, ThePresetsOfEveryFormatThatKeepsThemAreFound) {
    std::vector<std::string> expected;
    for (const auto& format : krl::plugin_formats()) {
        // A format without this function keeps no presets and is skipped, since calling it would
        // fail.
        if (!format.presets_root) continue;
        const fs::path folder = format.presets_root(krl::home_dir()) / "Kavrel" / "vise";
        krl::test::write_file(folder / "Warm.preset", "x");
        // The folder is expected, not the preset file inside it.
        expected.push_back(krl::path_text(folder));
    }
    ASSERT_FALSE(expected.empty()) << "no format keeps presets";
    // Comparing whole lists fixes the order to the table's and allows no other entries.
    EXPECT_EQ(krl::prefs_files("vise", "Vise"), expected);
}

TEST(PluginFormats, TheTableIsWhollyUsable) {
    std::set<std::string_view> suffixes, members;
    for (const auto& format : krl::plugin_formats()) {
        // Bundles are told apart by suffix alone, and results by member alone.
        EXPECT_TRUE(suffixes.insert(format.suffix).second) << format.suffix;
        EXPECT_TRUE(members.insert(format.member).second) << format.member;
        EXPECT_TRUE(format.suffix.starts_with('.')) << format.label;
    }
    EXPECT_TRUE(krl::plugin_format(krl::install_format()).installable);
    std::vector<std::string_view> written;
    for (auto f : krl::plugin_formats_by_member()) written.push_back(krl::plugin_format(f).member);
    // String views compare as unsigned bytes, so capitals sort before lower-case letters.
    EXPECT_TRUE(std::is_sorted(written.begin(), written.end())) << "the installed object's members go in byte order";
    // A list that left out a format could still be sorted, so its length is compared with the
    // number of distinct members.
    EXPECT_EQ(written.size(), members.size());
}

}  // namespace
