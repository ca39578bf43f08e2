// What Windows does with names: ids and plug-in names beyond ASCII (read as UTF-8, never
// through the code page), system programs found in the system folder and never in the
// current one, and bundles whose files lie past 260 characters.
#include <gtest/gtest.h>
#include <windows.h>

#include "manager/base/command_error.hpp"
#include "manager/catalogue/catalogue.hpp"
#include "manager/elevation/elevation.hpp"
#include "manager/install/install.hpp"
#include "manager/install/plugin_folders.hpp"
#include "manager/install/uninstall.hpp"
#include "manager/presets/presets.hpp"
#include "manager/system/system_rules.hpp"
#include "manager/text/unicode_text.hpp"
#include "platform/platform.hpp"
#include "support/archive_maker.hpp"
#include "support/digest.hpp"
#include "support/installed_oracle.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using krl::utf8_path;

class WindowsNames : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "tmp");
        krl::test::use_runtime_dir(env_, dir_ / "run");
        env_.set("TMP", (dir_ / "tmp").string())
            .set("TEMP", (dir_ / "tmp").string())
            .set("KRL_VST3_ROOT", (dir_ / "vst3").string())
            .set("APPDATA", (dir_ / "roaming").string())
            .set("HOME", (dir_ / "home").string())
            .unset("KRL_VST3_DIR")
            .unset("KRL_AU_DIR");
    }

    std::vector<std::string> install(const std::string& id, const std::vector<krl::test::ArchiveEntry>& entries) {
        const auto archive = dir_ / "release.zip";
        krl::test::make_archive(archive, entries);
        try {
            return krl::install_local_archive(id, "1.0.0", archive,
                                              krl::test::sha256_hex(krl::test::read_file(archive)));
        } catch (const krl::CommandError& e) {
            return {std::string("error: ") + e.what()};
        }
    }

    krl::test::ScratchDir dir_;
    krl::test::EnvGuard env_;
};

// A Cyrillic id and one with characters beyond the BMP: installed, found by the one-pass scan
// and by path, their presets found, uninstalled. Before the conversion was UTF-8, the
// bundle's name went through the code page and the download had "no such plug-in".
TEST_F(WindowsNames, IdsBeyondAsciiInstallListFindPresetsAndUninstall) {
    for (const std::string id : {"\u042D\u043A\u0432\u0430\u043B\u0430\u0439\u0437\u0435\u0440", "vise\U0001F39B\U0001D11E"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(install(id, krl::test::bundle_entries(id, "1.0.0")), std::vector<std::string>{"VST3 1.0.0"});
        const auto dirs = krl::plugin_dirs();
        const fs::path bundle = dirs[krl::kVst3Format] / utf8_path(id + ".vst3");
        EXPECT_TRUE(krl::platform::entry_exists(bundle / L"Contents" / L"Resources" / L"moduleinfo.json"));
        EXPECT_EQ(krl::installed_version(bundle), "1.0.0");
        EXPECT_EQ(krl::test::find_installed(id, dirs)[krl::kVst3Format].all, "1.0.0");
        EXPECT_EQ(krl::InstalledScan(dirs).find(id)[krl::kVst3Format].all, "1.0.0");

        const fs::path prefs = dir_ / "roaming" / L"Kavrel" / utf8_path(id);
        krl::test::write_file(prefs / L"state.xml", "x");
        krl::test::write_file(dir_ / "roaming" / L"Kavrel" / L"JSFX" / utf8_path(id + " v2.jsfx"), "x");
        const auto found = krl::prefs_files(id, id);
        EXPECT_EQ(found.size(), 2u);
        EXPECT_NE(std::find(found.begin(), found.end(), krl::path_text(prefs)), found.end());

        EXPECT_EQ(krl::uninstall_plugin(id), std::vector<std::string>{"VST3 removed"});
        EXPECT_FALSE(krl::platform::entry_exists(bundle));
    }
}

// A bundle whose files lie well past 260 characters installs, copies and uninstalls whole.
TEST_F(WindowsNames, BundlesPastTheOldPathLimit) {
    const std::string deep = std::string(90, 'd') + "/" + std::string(90, 'e') + "/" + std::string(90, 'f');
    auto entries = krl::test::bundle_entries("vise", "1.0.0");
    std::string folder = "vise.vst3/Contents/Resources/";
    for (const auto& part : {std::string(90, 'd') + "/", std::string(90, 'e') + "/", std::string(90, 'f') + "/"}) {
        folder += part;
        entries.push_back({krl::test::ArchiveEntry::folder, folder, "", 0});
    }
    entries.push_back({krl::test::ArchiveEntry::file, folder + "deep.txt", "deep", 0});
    EXPECT_EQ(install("vise", entries), std::vector<std::string>{"VST3 1.0.0"});
    const fs::path bundle = krl::plugin_dirs()[krl::kVst3Format] / L"vise.vst3";
    const fs::path deep_file = bundle / L"Contents" / L"Resources" / utf8_path(deep) / L"deep.txt";
    ASSERT_GT(krl::path_text(deep_file).size(), 300u);
    std::string bytes;
    EXPECT_FALSE(krl::platform::read_file(deep_file, bytes));
    EXPECT_EQ(bytes, "deep");

    // The tree copy that placing falls back on across volumes, and the elevated copy uses.
    const fs::path copy = dir_.path() / L"copy.vst3";
    EXPECT_FALSE(krl::copy_tree(bundle, copy));
    bytes.clear();
    EXPECT_FALSE(krl::platform::read_file(copy / L"Contents" / L"Resources" / utf8_path(deep) / L"deep.txt", bytes));
    EXPECT_EQ(bytes, "deep");

    EXPECT_EQ(krl::uninstall_plugin("vise"), std::vector<std::string>{"VST3 removed"});
    EXPECT_FALSE(krl::platform::entry_exists(bundle));
}

// The current folder holds whoami.exe and powershell.exe of someone else's: the program
// starts the system's own, by full path, and never those.
TEST(WindowsSystemPrograms, ProgramsInTheCurrentFolderAreNeverStarted) {
    krl::test::ScratchDir dir;
    for (const wchar_t* name : {L"whoami.exe", L"powershell.exe"})
        fs::copy_file(fs::path(KRL_PLANTED_PROGRAM), dir.path() / name);
    wchar_t before[MAX_PATH];
    ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, before), 0u);
    ASSERT_TRUE(SetCurrentDirectoryW(dir.path().c_str()));
    std::string sid;
    try {
        sid = krl::account_id();
    } catch (const krl::CommandError& e) {
        sid = e.what();  // Wine's own whoami names no identifier
    }
    // The elevated removal and the installer's start; whether Wine's PowerShell stub succeeds
    // does not matter here, only which program ran.
    try {
        krl::run_elevated(krl::system_rules::remove_command_line(dir.path() / L"v.vst3"), dir.path());
    } catch (const krl::CommandError&) {
    }
    (void)krl::system_rules::start_installer(dir.path() / L"setup.exe", dir.path() / L"update-failed");
    SetCurrentDirectoryW(before);
    EXPECT_NE(sid, "S-1-5-21-6-6-6-1001");
    EXPECT_FALSE(fs::exists(dir.path() / L"whoami.exe.ran"));
    EXPECT_FALSE(fs::exists(dir.path() / L"powershell.exe.ran"));
}

}  // namespace
