// The Windows side of changing plug-in folders: the account's identifier from whoami, the
// elevated PowerShell run, the write test, the tree copy with CopyFileExW and removing a
// bundle that is a link.
#include <gtest/gtest.h>

#include "manager/base/command_error.hpp"
#include "manager/elevation/elevation.hpp"
#include "manager/install/bundle_removal.hpp"
#include "manager/text/unicode_text.hpp"
#include "platform/platform.hpp"
#include "support/command_errors.hpp"
#include "support/test_support.hpp"

#include <windows.h>

namespace fs = std::filesystem;
using krl::test::ScratchDir;

using krl::test::command_error;

namespace {

TEST(WindowsAccount, WhoamiGivesTheAccountsIdentifier) {
    if (krl::test::running_under_wine()) {
        // Wine's whoami writes the account's name and no identifier: the text for that case.
        EXPECT_EQ(command_error([] { krl::account_id(); }), "cannot tell this Windows account (whoami)");
        return;
    }
    const std::wstring sid = krl::test::own_account_sid();  // plain ASCII
    EXPECT_EQ(krl::account_id(), std::string(sid.begin(), sid.end()));
}

// The elevated script's own program stands aside here (it would show the consent prompt, and
// Wine's powershell.exe is a stub that does nothing and exits 0): cmd.exe gives the exit
// codes a refused prompt and a finished script give, and a missing program the failed start.
TEST(WindowsElevation, AFailedStartOrAFailureIsARefusal) {
    const fs::path folder = L"C:\\Program Files\\Common Files\\VST3\\Kavrel Audio";
    const std::string refused = "Windows did not let the plug-in into C:\\Program Files\\Common Files\\VST3\\Kavrel Audio "
                                "(administrator rights not given, or a DAW holds the plug-in: close it and try again)";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"krl-no-such-program.exe", "-EncodedCommand", "AA=="}, refused},
        {{"cmd.exe", "/d", "/c", "exit 1"}, refused},
        {{"cmd.exe", "/d", "/c", "exit 0"}, "(no error)"},
    };
    for (const auto& [command_line, expected] : cases)
        EXPECT_EQ(command_error([&] { krl::run_elevated(command_line, folder); }), expected) << command_line.front();
}

TEST(WindowsFolders, WriteTestCreatesTheFolderAndLeavesNothingBehind) {
    ScratchDir dir;
    EXPECT_TRUE(krl::can_write(dir / "new" / "Kavrel Audio"));
    EXPECT_TRUE(fs::is_directory(dir / "new" / "Kavrel Audio"));
    EXPECT_TRUE(fs::is_empty(dir / "new" / "Kavrel Audio"));
    krl::test::write_file(dir / "file", "x");
    EXPECT_FALSE(krl::can_write(dir / "file" / "below"));
}

TEST(WindowsFolders, CopyTreeCopiesDataAndAttributes) {
    ScratchDir dir;
    krl::test::write_file(dir / "from" / "Contents" / "x86_64-win" / "vise.vst3", std::string(100000, 'v'));
    krl::test::write_file(dir / "from" / "Contents" / "Resources" / "moduleinfo.json", "{}");
    krl::test::write_file(dir / "from" / "desktop.ini", "[.ShellClassInfo]");
    ASSERT_TRUE(SetFileAttributesW((dir / "from" / "desktop.ini").c_str(), FILE_ATTRIBUTE_HIDDEN));
    ASSERT_TRUE(SetFileAttributesW((dir / "from" / "Contents" / "Resources" / "moduleinfo.json").c_str(),
                                   FILE_ATTRIBUTE_HIDDEN));
    EXPECT_FALSE(krl::copy_tree(dir / "from", dir / "to" / "vise.vst3"));
    const auto to = dir / "to" / "vise.vst3";
    EXPECT_EQ(krl::test::read_file(to / "Contents" / "x86_64-win" / "vise.vst3"), std::string(100000, 'v'));
    EXPECT_EQ(krl::test::read_file(to / "Contents" / "Resources" / "moduleinfo.json"), "{}");
    EXPECT_EQ(krl::test::read_file(to / "desktop.ini"), "[.ShellClassInfo]");
    EXPECT_TRUE(GetFileAttributesW((to / "Contents" / "Resources" / "moduleinfo.json").c_str()) & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_TRUE(GetFileAttributesW((to / "desktop.ini").c_str()) & FILE_ATTRIBUTE_HIDDEN);
    // Nothing already at the target is written into or over.
    krl::test::write_file(dir / "taken" / "desktop.ini", "old");
    EXPECT_TRUE(krl::copy_tree(dir / "from", dir / "taken"));
    EXPECT_EQ(krl::test::read_file(dir / "taken" / "desktop.ini"), "old");
    EXPECT_TRUE(krl::copy_tree(dir / "missing", dir / "to2"));
}

TEST(WindowsFolders, RemovingABundleThatIsALinkKeepsWhatItPointsTo) {
    ScratchDir dir;
    krl::test::write_file(dir / "build" / "Contents" / "keep.txt", "developer's build");
    fs::create_directories(dir / "vst3");
    KRL_REQUIRE_LINK(krl::test::make_junction(dir / "vst3" / "vise.vst3", dir / "build"));
    EXPECT_NO_THROW(krl::remove_bundle(dir / "vst3" / "vise.vst3"));
    EXPECT_FALSE(krl::platform::entry_exists(dir / "vst3" / "vise.vst3"));
    EXPECT_EQ(krl::test::read_file(dir / "build" / "Contents" / "keep.txt"), "developer's build");
}

TEST(WindowsFolders, ABundleHeldOpenCannotBeRemoved) {
    ScratchDir dir;
    const auto bundle = dir / "vst3" / "vise.vst3";
    krl::test::write_file(bundle / "Contents" / "x86_64-win" / "vise.vst3", "loaded");
    HANDLE held = CreateFileW((bundle / "Contents" / "x86_64-win" / "vise.vst3").c_str(), GENERIC_READ,
                              FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const std::string error = command_error([&] { krl::remove_bundle(bundle); });
    CloseHandle(held);
    EXPECT_EQ(error, "cannot remove " + krl::path_text(bundle) + ": " +
                         krl::platform::os_error_text(ERROR_SHARING_VIOLATION));
    EXPECT_NO_THROW(krl::remove_bundle(bundle));
    EXPECT_FALSE(fs::exists(bundle));
}

}  // namespace
