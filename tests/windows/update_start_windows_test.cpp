// The start of the manager's own update on Windows, with a stand-in for the system's
// PowerShell (krl-starter-standin, put where the program looks for it): from the last check
// of the installer's SHA-256 until the starter says the installer runs, no program can
// change, replace or remove the installer or move its folder, so the file that runs is the
// verified one; a file changed before that check never reaches the starter; and what the
// starter says becomes the update's outcome.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "manager/base/command_error.hpp"
#include "manager/text/unicode_text.hpp"
#include "manager/update/self_update.hpp"
#include "platform/platform.hpp"
#include "support/digest.hpp"
#include "support/test_support.hpp"

#include <windows.h>

namespace fs = std::filesystem;
using krl::test::EnvGuard;
using krl::test::ScratchDir;

namespace {

const std::string kVerified = "MZ the setup whose checksum was verified";

struct StarterSetup {
    ScratchDir dir;
    EnvGuard env;
    fs::path installer = dir.path() / L"update" / L"Kavrel-Plugins-Manager-setup.exe";
    fs::path other = dir.path() / L"other-setup.exe";
    fs::path report = dir.path() / L"report.json";

    StarterSetup() {
        const fs::path system_root = dir.path() / L"Windows";
        fs::create_directories(system_root / L"System32" / L"WindowsPowerShell" / L"v1.0");
        fs::copy_file(fs::path(KRL_STARTER_STANDIN),
                      system_root / L"System32" / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe");
        fs::create_directories(installer.parent_path());
        krl::test::write_file(installer, kVerified);
        krl::test::write_file(other, "MZ another setup");
        env.set("SystemRoot", krl::path_text(system_root))
            .set("KRL_STANDIN_INSTALLER", krl::path_text(installer))
            .set("KRL_STANDIN_OTHER", krl::path_text(other))
            .set("KRL_STANDIN_REPORT", krl::path_text(report));
    }

    // Starts the installer as the update does; the error's text, or "" when it started.
    std::string start(const std::string& sha256 = krl::test::sha256_hex(kVerified)) {
        try {
            krl::start_installer({installer, sha256});
            return "";
        } catch (const krl::CommandError& e) {
            return e.what();
        }
    }
};

TEST(UpdateStart, NothingChangesOrMovesTheInstallerFromItsLastCheckUntilItRuns) {
    StarterSetup setup;
    ASSERT_EQ(setup.start(), "");
    ASSERT_TRUE(fs::exists(setup.report)) << "the starter did not run";
    const auto seen = nlohmann::json::parse(krl::test::read_file(setup.report));
    // A sharing violation, or for the replacing rename "access denied", which Wine gives.
    for (const char* attempt : {"write", "replace", "delete", "rename_folder"}) {
        const auto error = seen[attempt].get<unsigned long>();
        EXPECT_TRUE(error == ERROR_SHARING_VIOLATION || (error == ERROR_ACCESS_DENIED && attempt == std::string("replace")))
            << attempt << ": " << error;
    }
    EXPECT_EQ(seen["bytes"], kVerified) << "what the starter found at the installer's path";

    // The hold is what refused them: once the installer runs, the account may do as it likes.
    const auto moved = setup.installer.parent_path().wstring() + L".moved";
    EXPECT_TRUE(MoveFileExW(setup.other.c_str(), setup.installer.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_TRUE(MoveFileExW(setup.installer.parent_path().c_str(), moved.c_str(), 0));
}

TEST(UpdateStart, AnInstallerChangedBeforeItsLastCheckNeverReachesTheStarter) {
    const std::string damaged = "the download is damaged (checksum): try again";
    StarterSetup setup;
    krl::test::write_file(setup.installer, "MZ a setup put there after the download");
    EXPECT_EQ(setup.start(), damaged);
    EXPECT_FALSE(fs::exists(setup.report));
    // Nor when the file is missing.
    fs::remove(setup.installer);
    EXPECT_EQ(setup.start(), damaged);
    EXPECT_FALSE(fs::exists(setup.report));
}

TEST(UpdateStart, WhatTheStarterSaysIsTheOutcome) {
    const std::string cannot = "Windows did not let the update run (administrator rights not given): ";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"started", ""},
        {"failed 1223", "Windows did not let the update run (administrator rights not given)"},
        {"failed 5", cannot + krl::platform::os_error_text(ERROR_ACCESS_DENIED)},
        {"failed x", cannot + krl::platform::os_error_text(std::make_error_code(std::errc::no_such_process))},
        {"", cannot + krl::platform::os_error_text(std::make_error_code(std::errc::no_such_process))},
    };
    for (const auto& [says, outcome] : cases) {
        SCOPED_TRACE("the starter says \"" + says + "\"");
        StarterSetup setup;
        setup.env.set("KRL_STANDIN_SAYS", says);
        EXPECT_EQ(setup.start(), outcome);
    }
}

}  // namespace
