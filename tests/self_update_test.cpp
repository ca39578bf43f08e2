// The manager's own update: which addresses and keys are accepted, the order of the checks,
// and the whole way from the release list to a running installer, with a copy of krl that
// has an uninstaller beside it and a stand-in installer served on loopback.
#include <chrono>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>
#ifndef _WIN32
#include <cerrno>
#include <csignal>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "manager/base/command_error.hpp"
#include "manager/system/elevated_scripts.hpp"
#include "manager/text/hex.hpp"
#include "manager/text/unicode_text.hpp"
#include "manager/trust/release_signature.hpp"
#include "platform/platform.hpp"
#ifndef _WIN32
#include "support/dev_server.hpp"
#endif
#include "manager/update/self_update.hpp"
#include "support/digest.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using krl::test::EnvGuard;
using krl::test::ScratchDir;

namespace {

using krl::test::sha256_hex;

#ifndef _WIN32
// Waits for a file that a detached process writes.
std::string wait_for_file(const fs::path& file) {
    for (int i = 0; i < 500 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return krl::test::read_file(file);
}
#endif

const std::string kPlatform(krl::platform::platform_name());
const std::string kSuffix = krl::test::kProgramSuffix;  // ".exe" on Windows

const std::string kInstaller = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$KRL_FAKE_INSTALLER_LOG\"\n";

// The account's own place in the temporary folder, where the update folder lies when the
// system names no folder of the account's (XDG_RUNTIME_DIR); on Windows the temporary folder
// is the account's own.
std::string own_place_in_tmp() {
#ifdef _WIN32
    return "tmp/";
#else
    return "tmp/kavrel-plugins-manager-user-" + std::to_string(::geteuid()) + "/";
#endif
}

// A vendor server on loopback offering one manager release, a copy of krl installed with an
// uninstaller beside it, and a temporary folder of its own.
struct UpdateSetup {
    ScratchDir scratch;
    EnvGuard env;
    krl::test::LoopbackServer server;
    krl::UpdateKeyPair key = krl::generate_update_key_pair();
    std::string file = kInstaller;
    std::string answer;
    std::string redirect_to;  // where /files/moved sends a request
    int downloads = 0;
    fs::path program = scratch / ("app/krl" + kSuffix);
    fs::path uninstaller = scratch / ("app/uninstall" + kSuffix);
    fs::path installer =
        scratch / (own_place_in_tmp() + "kavrel-plugins-manager-update/Kavrel-Plugins-Manager-setup" + kSuffix);
    fs::path log = scratch / "installer.log";
    fs::path folder = scratch / (own_place_in_tmp() + "kavrel-plugins-manager-update");

    UpdateSetup() {
        server.server().Get("/v1/app", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(answer, "application/json");
        });
        server.server().Get("/files/setup", [this](const httplib::Request&, httplib::Response& response) {
            ++downloads;
            response.set_content(file, "application/octet-stream");
        });
        server.server().Get("/files/moved", [this](const httplib::Request&, httplib::Response& response) {
            response.set_redirect(redirect_to, 302);
        });
        server.start();
        fs::create_directories(scratch / "app");
        fs::create_directories(scratch / "tmp");
        fs::copy_file(krl::test::built_program("krl"), program);
        krl::test::write_file(uninstaller, "");
        env.set("KRL_SERVER", server.url())
            .set("KRL_SESSION_FILE", (scratch / "session.json").string())
            .set("TMPDIR", (scratch / "tmp").string())
            .set("TMP", (scratch / "tmp").string())
            .set("KRL_UPDATE_KEY", krl::encode_hex(key.public_key))
            .set("KRL_FAKE_INSTALLER_LOG", log.string())
            .unset("XDG_RUNTIME_DIR");
        offer();
    }

    // Offers one release; the signature is made over what is given unless one is passed.
    void offer(const std::string& version = "0.5.0", std::optional<std::string> url = std::nullopt,
               std::optional<std::string> signature = std::nullopt, std::optional<std::string> sha = std::nullopt) {
        const std::string sha256 = sha.value_or(sha256_hex(file));
        nlohmann::json release = {{"version", version},
                                  {"platform", kPlatform},
                                  {"url", url.value_or(server.url() + "/files/setup")},
                                  {"sha256", sha256},
                                  {"size", file.size()}};
        release["signature"] = signature.value_or(
            krl::sign_update(key.private_key, krl::update_message(krl::update_label(), version, kPlatform, sha256)));
        answer = nlohmann::json{{"releases", {release}}}.dump();
    }

    krl::test::ProcessResult invoke(const std::string& command, std::vector<std::string> prefix = {}) {
        prefix.insert(prefix.end(), {program.string(), "invoke", "--events", command});
        return krl::test::run_program(prefix);
    }
};

}  // namespace

TEST(SelfUpdate, AcceptsOnlyHttpsAndTheLoopbackTestServer) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://downloads.kavrel.audio/setup", true},
        {"http://127.0.0.1:8080/setup", true},
        {"http://127.0.0.1:", true},
        {"http://127.0.0.1:8080?x=@h", true},
        {"http://127.0.0.1:8080@downloads.kavrel.audio/setup", false},  // a user name, then another host
        {"http://127.0.0.1:8080.evil/", false},
        {"http://127.0.0.1:x@h/", false},
        {"HTTPS://downloads.kavrel.audio/setup", false},
        {"Https://h/", false},
        {"http://localhost:8080/setup", false},
        {"http://127.0.0.1/setup", false},
        {"http://127.0.0.2:80/", false},
        {"http://downloads.kavrel.audio/setup", false},
        {" https://h/", false},
        {"file:///tmp/setup", false},
        {"ftp://h/setup", false},
        {"", false},
    };
    for (const auto& [url, accepted] : cases) EXPECT_EQ(krl::is_accepted_download_address(url), accepted) << url;
}

TEST(SelfUpdate, KeyComesFromTheEnvironmentOnlyWhenItIs64HexDigits) {
    EnvGuard env;
    const auto pair = krl::generate_update_key_pair();
    const std::string hex = krl::encode_hex(pair.public_key);
    std::string upper = hex;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // {value, the environment's key is used}
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {hex, true},
        {upper, true},
        {" \t" + hex + "\n", true},
        {std::nullopt, false},
        {"", false},
        {hex.substr(0, 63), false},
        {hex + "0", false},
        {"g" + hex.substr(1), false},
        {hex.substr(0, 62), false},
    };
    for (const auto& [value, from_env] : cases) {
        if (value) env.set("KRL_UPDATE_KEY", *value);
        else env.unset("KRL_UPDATE_KEY");
        EXPECT_EQ(krl::chosen_update_key(), from_env ? pair.public_key : krl::stored_update_key())
            << value.value_or("(unset)");
    }
    // A release signed with the other key then verifies only when that key is chosen.
    const auto message = krl::update_message(krl::update_label(), "0.5.0", "linux", "ab");
    const auto signature = krl::sign_update(pair.private_key, message);
    env.set("KRL_UPDATE_KEY", hex);
    EXPECT_TRUE(krl::verify_update(krl::chosen_update_key(), signature, message));
    env.set("KRL_UPDATE_KEY", hex.substr(1));
    EXPECT_FALSE(krl::verify_update(krl::chosen_update_key(), signature, message));
}

// On Windows the installer is started through PowerShell's Start-Process (its script runs
// under pwsh in powershell_run_test, its hold under Wine in update_start_windows_test);
// Wine's powershell.exe is a stub that runs nothing, so the whole way to a running
// installer is tested on Linux only.
#ifndef _WIN32
// The installer is checked once more right before it starts: a file that is no longer the
// one whose checksum was verified (changed, cut, grown, a link put in its place) is not
// started, with the damaged-download text.
TEST(SelfUpdate, AnInstallerChangedAfterItsCheckIsNotStarted) {
    UpdateSetup setup;
    fs::create_directories(setup.folder);
    const auto verified = sha256_hex(kInstaller);
    const std::vector<std::pair<std::string, std::function<void()>>> swaps = {
        {"one byte changed",
         [&] { krl::test::write_file(setup.installer, kInstaller.substr(0, kInstaller.size() - 1) + "!"); }},
        {"cut short", [&] { krl::test::write_file(setup.installer, kInstaller.substr(0, 10)); }},
        {"grown", [&] { krl::test::write_file(setup.installer, kInstaller + "\necho more\n"); }},
        {"a link to the checked file", [&] {
             krl::test::write_file(setup.scratch / "elsewhere", kInstaller);
             fs::create_symlink(setup.scratch / "elsewhere", setup.installer);
         }},
    };
    for (const auto& [what, swap] : swaps) {
        SCOPED_TRACE(what);
        fs::remove(setup.installer);
        swap();
        try {
            krl::start_installer({setup.installer, verified});
            ADD_FAILURE() << "started";
        } catch (const krl::CommandError& e) {
            EXPECT_EQ(std::string(e.what()), "the download is damaged (checksum): try again");
        }
    }
    // The file as checked starts (upper-case digits name the same checksum).
    fs::remove(setup.installer);
    krl::test::write_file(setup.installer, kInstaller);
    std::string upper = verified;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    krl::start_installer({setup.installer, upper});
    EXPECT_EQ(wait_for_file(setup.log), "--update\n--restart\n");
}

TEST(SelfUpdate, DownloadsChecksAndStartsTheInstaller) {
    UpdateSetup setup;
    setup.file = kInstaller + std::string(150000, '#');  // several blocks of progress
    setup.offer();
    // What an earlier attempt left is cleared first.
    fs::create_directories(setup.folder.parent_path());
    fs::permissions(setup.folder.parent_path(), fs::perms::owner_all);  // the account's own place
    krl::test::write_file(setup.folder / "stale.txt", "old");

    auto result = setup.invoke("self_update");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "null\n");
    EXPECT_EQ(wait_for_file(setup.log), "--update\n--restart\n");

    const fs::path installer = setup.folder / "Kavrel-Plugins-Manager-setup";
    EXPECT_EQ(krl::test::read_file(installer), setup.file);
    EXPECT_FALSE(fs::exists(setup.folder / "stale.txt"));
    struct stat folder_info {}, file_info {};
    ASSERT_EQ(stat(setup.folder.c_str(), &folder_info), 0);
    ASSERT_EQ(stat(installer.c_str(), &file_info), 0);
    EXPECT_EQ(folder_info.st_mode & 0777, 0700u);
    EXPECT_TRUE(file_info.st_mode & S_IXUSR);

    // One event per block, the last one with the whole file.
    std::vector<nlohmann::json> events;
    std::istringstream lines(result.err);
    for (std::string line; std::getline(lines, line);) events.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(events.size(), 3u) << result.err;
    for (const auto& event : events) {
        EXPECT_EQ(event["event"], "app-update-progress");
        EXPECT_EQ(event["payload"]["total"], setup.file.size());
    }
    EXPECT_EQ(events.back()["payload"]["done"], setup.file.size());
}
#endif

TEST(SelfUpdate, ChecksComeInOrderAndStopBeforeTheDownload) {
    struct Case {
        const char* what;
        std::function<void(UpdateSetup&)> arrange;
        std::string error;
    };
    const std::string not_signed = "the update is not signed by Kavrel: not installed";
    const std::vector<Case> cases = {
        {"no newer release, even for a copy that cannot replace itself",
         [](UpdateSetup& s) {
             s.offer("0.4.10");
             fs::remove(s.uninstaller);
         },
         "this is the newest version"},
        {"no uninstaller beside the program", [](UpdateSetup& s) { fs::remove(s.uninstaller); },
         "this copy of the app cannot replace itself: download the new version"},
        {"an address on localhost",
         [](UpdateSetup& s) { s.offer("0.5.0", "http://localhost:" + std::to_string(s.server.port()) + "/files/setup"); },
         "the server sent a strange download address"},
        {"an address in capitals",
         [](UpdateSetup& s) { s.offer("0.5.0", "HTTP://127.0.0.1:" + std::to_string(s.server.port()) + "/files/setup"); },
         "the server sent a strange download address"},
        {"an empty signature", [](UpdateSetup& s) { s.offer("0.5.0", std::nullopt, ""); }, not_signed},
        {"a signature for another version",
         [](UpdateSetup& s) {
             const auto sha = sha256_hex(s.file);
             s.offer("0.5.0", std::nullopt,
                     krl::sign_update(s.key.private_key, krl::update_message(krl::update_label(), "0.5.1", kPlatform, sha)));
         },
         not_signed},
        {"a key in the environment that does not qualify (the built-in key is used)",
         [](UpdateSetup& s) { s.env.set("KRL_UPDATE_KEY", krl::encode_hex(s.key.public_key).substr(0, 63)); },
         not_signed},
        {"a key that is not a point of the curve (y = 2)",
         [](UpdateSetup& s) { s.env.set("KRL_UPDATE_KEY", "02" + std::string(62, '0')); }, not_signed},
    };
    for (const auto& c : cases) {
        UpdateSetup setup;
        c.arrange(setup);
        auto result = setup.invoke("self_update");
        EXPECT_EQ(result.status, 1) << c.what;
        EXPECT_EQ(result.err, c.error + "\n") << c.what;
        EXPECT_EQ(setup.downloads, 0) << c.what;
        EXPECT_FALSE(fs::exists(setup.folder)) << c.what;
        EXPECT_FALSE(fs::exists(setup.log)) << c.what;
    }
}

// The address rule holds for every address the download is redirected to: a signed release
// at an accepted address that answers 302 to plain HTTP elsewhere is not fetched from there.
TEST(SelfUpdate, EveryRedirectIsHeldToTheAddressRule) {
    struct Case {
        const char* what;
        std::string to;     // where /files/moved sends the download, after the server's address
        std::string error;  // "" for an update that is started
    };
    const std::vector<Case> cases = {
        {"plain HTTP to another host", "http://localhost:", "the server sent a strange download address"},
        {"the loopback test server itself", "http://127.0.0.1:", ""},
    };
    for (const auto& c : cases) {
        UpdateSetup setup;
        const std::string target = c.to + std::to_string(setup.server.port()) + "/files/setup";
        setup.redirect_to = target;
        setup.offer("0.5.0", setup.server.url() + "/files/moved");
        auto result = setup.invoke("self_update");
        if (c.error.empty()) {
            // Wine's powershell.exe is a stub that says nothing, so there the start fails
            // after the download (the start itself is update_start_windows_test's).
            if (!krl::test::running_under_wine()) EXPECT_EQ(result.status, 0) << c.what << ": " << result.err;
            EXPECT_EQ(setup.downloads, 1) << c.what;
            continue;
        }
        EXPECT_EQ(result.status, 1) << c.what;
        EXPECT_EQ(result.err, c.error + "\n") << c.what;
        EXPECT_EQ(setup.downloads, 0) << c.what << ": nothing may be asked of the other address";
        EXPECT_FALSE(fs::exists(setup.folder)) << c.what;
        EXPECT_FALSE(fs::exists(setup.log)) << c.what;
    }
}

TEST(SelfUpdate, DamagedDownloadLeavesNoUpdateFolder) {
    UpdateSetup setup;
    const std::string signed_sha = sha256_hex(setup.file);
    setup.file = kInstaller + "echo swapped\n";  // the server now sends another file
    setup.offer("0.5.0", std::nullopt, std::nullopt, signed_sha);
    auto result = setup.invoke("self_update");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("the download is damaged (checksum): try again\n"), std::string::npos) << result.err;
    EXPECT_EQ(setup.downloads, 1);
    EXPECT_FALSE(fs::exists(setup.folder));
    EXPECT_FALSE(fs::exists(setup.log));
}

TEST(SelfUpdate, InstallerThatCannotRunIsReportedAndKept) {
    UpdateSetup setup;
    setup.file = std::string("\x7f" "ELF but not really", 19);
    setup.offer();
    if (krl::test::running_under_wine())
        GTEST_SKIP() << "Wine's powershell.exe is a stub that runs nothing and exits 0: a refused start cannot happen";
    auto result = setup.invoke("self_update");
    EXPECT_EQ(result.status, 1);
    // On Windows PowerShell's Start-Process fails on it; on Linux the system refuses to run
    // it, and says why after the text.
    const std::string text =
        std::string(krl::platform::system_display_name()) + " did not let the update run (administrator rights not given)";
#ifdef _WIN32
    EXPECT_NE(result.err.find(text + ": "), std::string::npos) << result.err;
#else
    EXPECT_NE(result.err.find(text + ": " + krl::platform::os_error_text(ENOEXEC) + "\n"), std::string::npos)
        << result.err;
#endif
    EXPECT_EQ(krl::test::read_file(setup.installer), setup.file);
}

#ifndef _WIN32  // a second account, xdg-open and the development server are Linux's
// Accounts on one computer update one after the other: each has its own update folder, in
// its XDG_RUNTIME_DIR when that is its own, else under a name holding its id in the shared
// temporary folder, so what one account left never blocks another.
TEST(SelfUpdate, EachAccountHasAnUpdateFolderOfItsOwn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a second account";
    const passwd* account = getpwnam("krl-test");
    if (!account) GTEST_SKIP() << "needs the account krl-test (scripts/ensure-test-user.sh)";
    UpdateSetup setup;
    fs::permissions(setup.scratch.path(), fs::perms::all);  // the test account may enter
    fs::permissions(setup.scratch / "tmp", fs::perms::all | fs::perms::sticky_bit);
    fs::permissions(setup.scratch / "app", fs::perms::all);
    const auto run = krl::test::use_runtime_dir(setup.env, setup.scratch / "run");  // root's own

    auto first = setup.invoke("self_update");
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(wait_for_file(setup.log), "--update\n--restart\n");
    EXPECT_TRUE(fs::exists(run / "kavrel-plugins-manager-update/Kavrel-Plugins-Manager-setup"));
    fs::remove(setup.log);
    // Names another account might have taken in the shared folder.
    fs::create_directories(setup.scratch / "tmp/kavrel-plugins-manager-update");

    const std::string uid = std::to_string(account->pw_uid);
    auto second = setup.invoke("self_update", {"setpriv", "--reuid=" + uid, "--regid=" + std::to_string(account->pw_gid),
                                               "--clear-groups"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(wait_for_file(setup.log), "--update\n--restart\n");
    const auto own = setup.scratch / ("tmp/kavrel-plugins-manager-user-" + uid);  // run/ is root's
    EXPECT_EQ(fs::status(own).permissions(), fs::perms::owner_all);
    EXPECT_EQ(krl::test::read_file(own / "kavrel-plugins-manager-update/Kavrel-Plugins-Manager-setup"), setup.file);
    EXPECT_EQ(setup.downloads, 2);
}

// A name in the shared temporary folder that another account took first is never used (its
// contents could be swapped after the checksum), and the text says what to do about it.
TEST(SelfUpdate, RefusesAnUpdatePlaceItDidNotMakeAndSaysWhatToDo) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a folder that the test account cannot remove";
    const passwd* account = getpwnam("krl-test");
    if (!account) GTEST_SKIP() << "needs the account krl-test (scripts/ensure-test-user.sh)";
    UpdateSetup setup;
    const auto taken = setup.scratch / ("tmp/kavrel-plugins-manager-user-" + std::to_string(account->pw_uid));
    krl::test::write_file(taken / "kavrel-plugins-manager-update/Kavrel-Plugins-Manager-setup", "#!/bin/sh\necho planted\n");
    fs::permissions(setup.scratch.path(), fs::perms::all);  // the test account may enter
    fs::permissions(setup.scratch / "tmp", fs::perms::all | fs::perms::sticky_bit);
    fs::permissions(setup.scratch / "app", fs::perms::all);
    fs::permissions(taken, fs::perms(0755));
    auto result = setup.invoke("self_update", {"setpriv", "--reuid=" + std::to_string(account->pw_uid),
                                               "--regid=" + std::to_string(account->pw_gid), "--clear-groups"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "another account holds " + taken.string() +
                              " (remove it as administrator, or restart the computer, and try again)\n");
    EXPECT_EQ(setup.downloads, 0);
    EXPECT_EQ(krl::test::read_file(taken / "kavrel-plugins-manager-update/Kavrel-Plugins-Manager-setup"),
              "#!/bin/sh\necho planted\n");
}

TEST(DownloadApp, OpensTheAddressEvenForACopyThatCannotReplaceItself) {
    UpdateSetup setup;
    fs::remove(setup.scratch / "app/uninstall");
    fs::create_directories(setup.scratch / "bin");
    krl::test::write_file(setup.scratch / "bin/xdg-open",
                          "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (setup.scratch / "opened.log").string() + "'\n");
    fs::permissions(setup.scratch / "bin/xdg-open", fs::perms::owner_all);
    setup.env.set("PATH", (setup.scratch / "bin").string());
    const std::string url = setup.server.url() + "/files/setup";
    setup.offer("0.5.0", url, "");  // unsigned: the browser download does not care

    auto opened = setup.invoke("download_app");
    EXPECT_EQ(opened.status, 0) << opened.err;
    EXPECT_EQ(opened.out, "null\n");
    // The opener is not waited for: its note may come a little after the answer.
    const auto log = setup.scratch / "opened.log";
    for (int i = 0; i < 500 && !(fs::exists(log) && fs::file_size(log) > 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(krl::test::read_file(log), url + "\n");
    EXPECT_EQ(setup.downloads, 0);

    const std::vector<std::pair<std::function<void()>, std::string>> failures = {
        {[&] { setup.offer("0.4.10"); }, "this is the newest version"},
        {[&] { setup.offer("0.5.0", "http://localhost:1/x"); }, "the server sent a strange download address"},
        {[&] {
             setup.offer("0.5.0", url);
             setup.env.set("PATH", (setup.scratch / "nothing").string());
         },
         "cannot open the browser: " + url},
    };
    for (const auto& [arrange, error] : failures) {
        arrange();
        auto result = setup.invoke("download_app");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, error + "\n");
    }
}

namespace {

// The whole update from the development server started with `options`. It publishes a
#ifndef _WIN32
// The Linux installer started for an update fails (here its payload is missing, as in a
// damaged download): nobody reads its standard error, so it leaves its reason beside itself in
// the update folder, and the next `krl update-self` (like the window's next start, through
// update_note) tells it once. A note that is a link is not read.
TEST(SelfUpdate, AFailedInstallerLeavesANoteThatTheNextRunShowsOnce) {
    ScratchDir scratch;
    EnvGuard env;
    krl::test::use_runtime_dir(env, scratch / "run");
    env.set("KRL_SERVER", "http://127.0.0.1:1").set("KRL_SESSION_FILE", (scratch / "session.json").string());
    const fs::path folder = scratch / "run" / "kavrel-plugins-manager-update";
    fs::create_directories(folder);
    const fs::path installer = folder / "Kavrel-Plugins-Manager-setup";
    fs::copy_file(fs::path(KRL_SOURCE_DIR) / "packaging/linux/installer.sh", installer);
    // As an account: root's run works on a copy of its own, whose reason stays with it.
    std::vector<std::string> as_account;
    if (::geteuid() == 0) {
        const passwd* account = ::getpwnam("krl-test");
        if (!account) GTEST_SKIP() << "needs the account krl-test (scripts/ensure-test-user.sh)";
        for (const auto& f : {scratch.path(), scratch / "run", folder, installer})
            ASSERT_EQ(::chown(f.c_str(), account->pw_uid, account->pw_gid), 0);
        as_account = {"/usr/bin/setpriv", "--reuid=" + std::to_string(account->pw_uid),
                      "--regid=" + std::to_string(account->pw_gid), "--clear-groups", "--"};
    }
    // Run by hand (not from an update folder), or as an install rather than an update: no note.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--update"}, {}}) {
        const auto elsewhere = args.empty() ? installer : scratch / "Kavrel-Plugins-Manager-setup";
        if (!args.empty()) fs::copy_file(installer, elsewhere);
        std::vector<std::string> again = as_account;
        again.insert(again.end(), {"/usr/bin/env", "-i", "HOME=" + (scratch / "home").string(), "PATH=/usr/bin:/bin",
                                   "/bin/sh", elsewhere.string()});
        again.insert(again.end(), args.begin(), args.end());
        EXPECT_EQ(krl::test::run_program(again).status, 1);
        EXPECT_FALSE(fs::exists(folder / "update-failed"));
        EXPECT_FALSE(fs::exists(scratch / "update-failed"));
    }

    std::vector<std::string> argv = as_account;
    argv.insert(argv.end(), {"/usr/bin/env", "-i", "HOME=" + (scratch / "home").string(), "PATH=/usr/bin:/bin",
                             "/bin/sh", installer.string(), "--update", "--restart"});
    const auto failed = krl::test::run_program(argv);
    // The session folder is the account's own again for the krl runs below.
    for (const auto& f : {scratch.path(), scratch / "run", folder, folder / "update-failed"})
        ASSERT_EQ(::lchown(f.c_str(), ::geteuid(), ::getegid()), 0) << f;
    EXPECT_EQ(failed.status, 1);
    const std::string reason = "the installer is damaged (its checksum differs): download it again; nothing was changed";
    EXPECT_EQ(krl::test::read_file(folder / "update-failed"), reason + "\n");

    const auto krl = krl::test::built_program("krl").string();
    const auto next = krl::test::run_program({krl, "update-self"});
    EXPECT_EQ(next.out.rfind("The last update did not succeed: " + reason + "\n", 0), 0u) << next.out;
    EXPECT_FALSE(fs::exists(folder / "update-failed"));
    EXPECT_EQ(krl::test::run_program({krl, "invoke", "update_note"}).out, "null\n");

    krl::test::write_file(scratch / "elsewhere", "planted");
    fs::create_symlink(scratch / "elsewhere", folder / "update-failed");
    EXPECT_EQ(krl::test::run_program({krl, "invoke", "update_note"}).out, "null\n");
    EXPECT_EQ(krl::test::read_file(scratch / "elsewhere"), "planted");
}
#endif

// Linux manager release signed with the development key, whose file is a stand-in
// installer that records its arguments.
void update_from_devserver(const std::vector<std::string>& options) {
    krl::test::DevServerProcess devserver(options);
    ScratchDir scratch;
    EnvGuard env;
    const fs::path program = scratch / "app/krl";
    fs::create_directories(scratch / "app");
    fs::create_directories(scratch / "tmp");
    fs::copy_file(krl::test::built_program("krl"), program);
    krl::test::write_file(scratch / "app/uninstall", "");
    env.set("KRL_SERVER", devserver.url())
        .set("KRL_SESSION_FILE", (scratch / "session.json").string())
        .set("TMPDIR", (scratch / "tmp").string())
        .set("KRL_FAKE_INSTALLER_LOG", (scratch / "installer.log").string())
        .unset("KRL_UPDATE_KEY");
    krl::test::use_runtime_dir(env, scratch / "run");

    // This build does not carry the development key.
    auto refused = krl::test::run_program({program.string(), "update-self"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("the update is not signed by Kavrel: not installed"), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(scratch / "run/kavrel-plugins-manager-update"));

    env.set("KRL_UPDATE_KEY", krl::test::read_file(fs::path(KRL_SOURCE_DIR) / "devserver/dev-update-key.public"));
    auto offered = krl::test::run_program({program.string(), "invoke", "app_update"});
    ASSERT_EQ(offered.status, 0) << offered.err;
    const auto release = nlohmann::json::parse(offered.out);
    ASSERT_TRUE(release.is_object()) << offered.out;

    auto updated = krl::test::run_program({program.string(), "update-self"});
    EXPECT_EQ(updated.status, 0) << updated.err;
    EXPECT_NE(updated.out.find("Updating to " + release["version"].get<std::string>()), std::string::npos);
    EXPECT_EQ(wait_for_file(scratch / "installer.log"), "--update\n--restart\n");
    const std::string installer = krl::test::read_file(scratch / "run/kavrel-plugins-manager-update/Kavrel-Plugins-Manager-setup");
    EXPECT_EQ(sha256_hex(installer), release["sha256"].get<std::string>());
    // Beside it, the signature the installer's root side verifies it with.
    EXPECT_EQ(krl::test::read_file(scratch / "run/kavrel-plugins-manager-update/Kavrel-Plugins-Manager-setup.sig"),
              release["signature"].get<std::string>() + "\n");
    if (!options.empty()) {
        ASSERT_GT(installer.size(), 80u);  // so that it came in three answers or more
        EXPECT_TRUE(devserver.wait_for_line({"sent 40 bytes of ", "from byte 40 (cut)"}));
    }
}

}  // namespace

TEST(SelfUpdate, AgainstTheDevelopmentServer) { update_from_devserver({}); }

// Every answer cut short: the installer's download is resumed part by part.
TEST(SelfUpdate, AgainstADevelopmentServerThatCutsEveryAnswerWithRetriesSet) {
    EnvGuard env;
    env.set("KRL_DOWNLOAD_RETRIES", "3");
    update_from_devserver({"--cut-after", "40"});
}
#endif
