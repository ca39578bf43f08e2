// The manager's own releases: version order, choosing the newest release of this platform,
// the app_update answer, and whether this copy can replace itself.
#include <gtest/gtest.h>

#include "manager/account/session.hpp"
#include "manager/catalogue/version_order.hpp"
#include "manager/text/json_reading.hpp"
#include "manager/update/app_release.hpp"
#include "platform/platform.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using krl::test::EnvGuard;
using krl::test::ScratchDir;

namespace {

// This build's platform name, the same word with a capital, and another platform's name.
const std::string kPlatform(krl::platform::platform_name());
const std::string kCapitalised = std::string(1, static_cast<char>(kPlatform[0] - 'a' + 'A')) + kPlatform.substr(1);
// Another platform's name, one that on_this_platform below leaves alone.
const std::string kOther = "macos";

// The JSON text with every "platform":"linux" member naming this build's platform instead.
std::string on_this_platform(std::string text) {
    const std::string from = R"("platform":"linux")", to = R"("platform":")" + kPlatform + "\"";
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

TEST(VersionOrder, ComparesNumericPiecesSplitAtDotsAndHyphens) {
    // {a, b, a newer than b}
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"0.4.11", "0.4.10", true},
        {"0.5", "0.4.10", true},
        {"0.4.10", "0.4.10", false},
        {"0.4.10.0", "0.4.10", false},   // a missing piece is 0
        {"0.4.10-rc", "0.4.10", false},  // "rc" is 0
        {"0.4.10", "0.4.10-rc", false},
        {"1.0.0-2", "1.0.0", true},
        {"x1.0", "0.0.1", false},        // the first piece is not a number
        {"0.0.1", "x1.0", true},
        {"1.10", "1.9", true},           // numbers, not texts
        {"+2", "1", true},               // a leading plus is allowed
        {"++2", "1", false},             // but only one
        {"+", "0", false},
        {"1..2", "1.0.1", true},         // an empty piece is 0
        {"", "0", false},
        {"-1", "0", true},               // "-" splits: pieces 0 and 1
        {"1 ", "0", false},              // a blank makes the piece 0
        {"18446744073709551615", "18446744073709551614", true},
        {"18446744073709551616", "1", false},  // above 64 bits counts as 0
        {"00000000000000000000000000001", "0", true},
        {"1.2.3.4.5.6.7.8.9.10", "1.2.3.4.5.6.7.8.9.9", true},
    };
    for (const auto& [a, b, newer] : cases) EXPECT_EQ(krl::is_newer_version(a, b), newer) << a << " vs " << b;
}

TEST(NewestAppRelease, PicksTheHighestReadableReleaseOfThisPlatform) {
    auto rel = [](const std::string& version, const std::string& url, const std::string& platform = kPlatform) {
        return R"({"version":")" + version + R"(","platform":")" + platform + R"(","url":")" + url +
               R"(","sha256":"ab","size":1})";
    };
    // {the answer, the url of the release offered, "" for none}
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{}", ""},
        {"[]", ""},
        {R"({"releases":{}})", ""},
        {R"({"releases":[]})", ""},
        {R"({"releases":[)" + rel("9.0", "w", kOther) + "," + rel("9.0", "L", kCapitalised) + "," +
             rel("9.0", "s", kPlatform + " ") + "]}",
         ""},
        {R"({"releases":[)" + rel("0.4.10", "same") + "," + rel("0.4.10.0", "zero") + "," + rel("0.4.10-rc", "rc") + "]}",
         ""},
        {R"({"releases":[)" + rel("0.4.11", "a") + "," + rel("0.5", "b") + "," + rel("0.4.12", "c") + "]}", "b"},
        {R"({"releases":[)" + rel("0.6", "first") + "," + rel("0.6.0", "second") + "]}", "first"},
        // the newest cannot be read (no sha256): the older one is still offered
        {R"({"releases":[{"version":"2.0","platform":"linux","url":"bad","size":1},)" + rel("0.4.11", "ok") + "]}",
         "ok"},
        {R"({"releases":[5,null,"x",[],)" + rel("0.4.11", "ok") + "]}", "ok"},
        // a repeated member makes a release unreadable
        {R"({"releases":[{"version":"3.0","version":"3.0","platform":"linux","url":"rep","sha256":"ab","size":1}]})",
         ""},
        {R"({"releases":[{"platform":1},)" + rel("0.4.11", "ok") + "]}", "ok"},
    };
    for (const auto& [document, url] : cases) {
        auto release = krl::newest_app_release(krl::parse_json_marking_repeats(on_this_platform(document)), "0.4.10");
        EXPECT_EQ(release ? release->url : "", url) << document;
    }
}

TEST(AppUpdateCommand, AsksTheServerWithoutTokenAndWritesTheFixedOrder) {
    ScratchDir scratch;
    EnvGuard env;
    krl::test::LoopbackServer server;
    std::string answer;
    std::vector<std::string> authorizations;
    server.server().Get("/v1/app", [&](const httplib::Request& request, httplib::Response& response) {
        authorizations.push_back(request.get_header_value("Authorization"));
        response.set_content(on_this_platform(answer), "application/json");
    });
    server.server().Get("/v1/broken", [](const httplib::Request&, httplib::Response& response) { response.status = 500; });
    server.start();
    env.set("KRL_SERVER", server.url()).set("KRL_SESSION_FILE", (scratch / "session.json").string());
    krl::save_session({server.url(), "a@b.c", "secret-token"});
    const auto krl_path = krl::test::built_program("krl").string();

    answer = R"({"releases":[{"signature":"5f","created":1700000000,"notes":"Faster.\nSmaller.","size":123,
        "sha256":"AB","url":"https://h/setup","platform":"linux","version":"0.5.0","downloads":7}]})";
    auto offered = krl::test::run_program({krl_path, "invoke", "app_update"});
    EXPECT_EQ(offered.status, 0) << offered.err;
    EXPECT_EQ(offered.out, on_this_platform(R"({"version":"0.5.0","platform":"linux","url":"https://h/setup","sha256":"AB","size":123,)"
                           R"("notes":"Faster.\nSmaller.","created":1700000000,"signature":"5f"})"
                           "\n"));

    answer = R"({"releases":[{"version":"0.5.0","platform":"linux","url":"u","sha256":"ab","size":1}]})";
    auto defaults = krl::test::run_program({krl_path, "invoke", "app_update"});
    EXPECT_EQ(defaults.out, on_this_platform(R"({"version":"0.5.0","platform":"linux","url":"u","sha256":"ab","size":1,)"
                            R"("notes":"","created":0,"signature":""})"
                            "\n"));

    answer = R"({"releases":[]})";
    EXPECT_EQ(krl::test::run_program({krl_path, "invoke", "app_update"}).out, "null\n");
    EXPECT_EQ(authorizations, std::vector<std::string>(3, ""));

    answer = "not json";
    auto broken = krl::test::run_program({krl_path, "invoke", "app_update"});
    EXPECT_EQ(broken.status, 1);
    EXPECT_FALSE(broken.err.empty());
}

TEST(CanSelfUpdate, NeedsTheUninstallerBesideTheProgram) {
    ScratchDir scratch;
    const std::string suffix = krl::test::kProgramSuffix;  // ".exe" on Windows
    const fs::path copy = scratch / ("krl" + suffix);
    fs::copy_file(krl::test::built_program("krl"), copy);
    auto ask = [&] { return krl::test::run_program({copy.string(), "invoke", "can_self_update"}).out; };
    const fs::path marker = scratch / ("uninstall" + suffix);
    EXPECT_EQ(ask(), "false\n");
    // another system's marker does not count
    krl::test::write_file(scratch / (suffix.empty() ? "uninstall.exe" : "uninstall"), "");
    EXPECT_EQ(ask(), "false\n");
    fs::create_directory(marker);  // anything whose metadata can be read
    EXPECT_EQ(ask(), "true\n");
    // a copy that a package (the MSI) owns defers to it, whoever left the uninstaller
    krl::test::write_file(scratch / "installed-by-package", "msi\n");
    EXPECT_EQ(ask(), "false\n");
    fs::remove(scratch / "installed-by-package");
    EXPECT_EQ(ask(), "true\n");
    fs::remove(marker);
    KRL_REQUIRE_LINK(krl::test::make_file_link(marker, scratch / "nowhere"));  // a dangling link does not
    EXPECT_EQ(ask(), "false\n");
}

// How a copy came onto the computer, from what lies beside its program and where it is: the
// page's advice for the manager's update depends on it.
TEST(AppInstall, TellsPackageInstallerCopiesAndPortableOnes) {
    using krl::AppInstall;
    ScratchDir scratch;
    const std::string suffix = krl::test::kProgramSuffix;
    struct Case {
        const char* why;
        std::vector<std::string> beside;  // files next to the program
        bool under_home;                  // the program lies in the account's home folder
        AppInstall expected;
    };
    const Case cases[] = {
        {"nothing beside it", {}, false, AppInstall::portable},
        {"nothing beside it, at home", {}, true, AppInstall::portable},
        {"the installer's uninstaller", {"uninstall" + suffix}, false, AppInstall::all_accounts},
        {"the installer's uninstaller, at home", {"uninstall" + suffix}, true, AppInstall::this_account},
        {"the package marker", {"installed-by-package"}, false, AppInstall::package},
        {"the package marker wins over an uninstaller left beside it", {"uninstall" + suffix, "installed-by-package"}, true,
         AppInstall::package},
        {"another system's uninstaller", {suffix.empty() ? "uninstall.exe" : "uninstall"}, false, AppInstall::portable},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const fs::path home = scratch / ("home" + std::to_string(n));
        const fs::path folder = (c.under_home ? home : scratch / ("elsewhere" + std::to_string(n))) / "app";
        ++n;
        fs::create_directories(folder);
        fs::create_directories(home);
        for (const auto& name : c.beside) krl::test::write_file(folder / name, "");
        EXPECT_EQ(krl::app_install_of(folder / ("kavrel-plugins-manager" + suffix), home), c.expected);
    }
    // Only a home given whole counts: not a relative one, nor one that merely starts the same.
    const fs::path folder = scratch / "homely" / "app";
    fs::create_directories(folder);
    krl::test::write_file(folder / ("uninstall" + suffix), "");
    EXPECT_EQ(krl::app_install_of(folder / "p", scratch / "home"), AppInstall::all_accounts);
    EXPECT_EQ(krl::app_install_of(folder / "p", "homely"), AppInstall::all_accounts);
    EXPECT_EQ(krl::app_install_of(folder / "p", scratch / "homely/"), AppInstall::this_account);
    EXPECT_EQ(krl::app_install_name(AppInstall::this_account), "this_account");
#ifndef _WIN32
    // Only the package puts the program under /usr; a copy built from source goes to /usr/local.
    EXPECT_EQ(krl::app_install_of("/usr/bin/kavrel-plugins-manager", "/home/a"), AppInstall::package);
    EXPECT_EQ(krl::app_install_of("/usr/local/bin/kavrel-plugins-manager", "/home/a"), AppInstall::portable);
    EXPECT_EQ(krl::app_install_of("/usr2/bin/kavrel-plugins-manager", "/home/a"), AppInstall::portable);
#endif
}
