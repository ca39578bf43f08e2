// The website's pages by name and language, and opening addresses through the desktop's
// opener: a stand-in xdg-open first on PATH records what it was given.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sstream>
#include <thread>

#include "manager/base/command_error.hpp"
#include "manager/network/browser.hpp"
#include "support/command_errors.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using krl::test::EnvGuard;
using krl::test::ScratchDir;

using krl::test::command_error;

namespace {

const std::string kBase(krl::kSiteBase);

#ifndef _WIN32

// A folder holding only a stand-in xdg-open that writes each argument, NUL-terminated, to
// a log and then ends with the given status, or (`then` = "sleep") stays like a browser
// run in the foreground. PATH is that folder alone.
struct StandInOpener {
    ScratchDir scratch;
    EnvGuard env;
    fs::path log = scratch / "opened.log";
    fs::path pids = scratch / "pids";
    explicit StandInOpener(int status = 0, bool present = true, const std::string& then = "") {
        fs::create_directory(scratch / "bin");
        if (present) {
            krl::test::write_file(scratch / "bin/xdg-open",
                                  "#!/bin/sh\n" + (then == "sleep" ? "echo $$ >> '" + pids.string() + "'\n" : "") +
                                      "printf '%s\\0' \"$@\" >> '" + log.string() + "'\n" +
                                      (then == "sleep" ? "exec /bin/sleep 60\n" : "") + "exit " +
                                      std::to_string(status) + "\n");
            fs::permissions(scratch / "bin/xdg-open", fs::perms::owner_all);
        }
        env.set("PATH", (scratch / "bin").string());
    }
    ~StandInOpener() {
        // Openers that stay are ended here, by the pids they wrote.
        if (!fs::exists(pids)) return;
        std::istringstream lines(krl::test::read_file(pids));
        for (long pid; lines >> pid;) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    // Every argument of every run, in order, once `count` of them have arrived (the opener
    // is not waited for, so its log may come a little after the call).
    std::vector<std::string> arguments(std::size_t count) const {
        std::vector<std::string> out;
        for (int i = 0; i < 500; ++i) {
            out.clear();
            std::string text = fs::exists(log) ? krl::test::read_file(log) : std::string();
            for (std::size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
                out.push_back(text.substr(start, end - start));
            if (out.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return out;
    }
};
#endif

}  // namespace

TEST(SitePages, AddressFollowsTheTableAndTheLanguageRule) {
    // {page, lang, address or the error}
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"terms", "ru", kBase + "/ru/oferta.html"},
        {"terms", "en", kBase + "/terms.html"},
        {"home", "en", kBase + "/"},
        {"home", "RU", kBase + "/ru/"},
        {"privacy", "ru-RU", kBase + "/ru/privacy.html"},
        {"payment", "rus", kBase + "/ru/#payment"},
        {"payment", "Ru_ru", kBase + "/ru/#payment"},
        {"privacy", "r", kBase + "/privacy.html"},
        {"privacy", "", kBase + "/privacy.html"},
        {"privacy", " ru", kBase + "/privacy.html"},
        {"privacy", "en-ru", kBase + "/privacy.html"},
        {"privacy", "ру", kBase + "/privacy.html"},
        {"Privacy", "en", "no such page"},
        {"Privacy", "ru", "no such page"},
        {"privacy ", "en", "no such page"},
        {"", "en", "no such page"},
        {"../etc", "en", "no such page"},
    };
    for (const auto& [page, lang, expected] : cases) {
        std::string got;
        try {
            got = krl::site_page_address(page, lang);
        } catch (const krl::CommandError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, expected) << page << " / " << lang;
    }
}

#ifdef _WIN32
// rundll32 url.dll,FileProtocolHandler opens the user's real browser (under Wine, the
// host's), so opening itself is checked by hand on Windows.
TEST(OpenSiteCommand, RefusesAnUnknownPageBeforeStartingAnything) {
    const auto krl_path = krl::test::built_program("krl").string();
    auto refused = krl::test::run_program({krl_path, "invoke", "open_site", R"({"lang":"en","page":"Privacy"})"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "no such page\n");
}
#else
TEST(OpenInBrowser, PassesTheAddressAsOneArgumentWithoutAShell) {
    StandInOpener opener;
    const std::vector<std::string> addresses = {
        kBase + "/",
        "https://h/a b?q='x'&r=\"y\";$(touch " + (opener.scratch / "pwned").string() + ")`id`\n-x",
        "-not-an-option",
    };
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        EXPECT_NO_THROW(krl::open_in_browser(addresses[i])) << addresses[i];
        opener.arguments(i + 1);  // one at a time, so that the log keeps their order
    }
    EXPECT_EQ(opener.arguments(addresses.size()), addresses);
    EXPECT_FALSE(fs::exists(opener.scratch / "pwned"));
}

TEST(OpenInBrowser, FailureToStartTheOpenerNamesTheWholeAddress) {
    const std::string address = kBase + "/ru/oferta.html";
    StandInOpener opener(0, false);
    EXPECT_EQ(command_error([&] { krl::open_in_browser(address); }), "cannot open the browser: " + address);
}

// In its generic mode xdg-open runs the browser in the foreground and ends only when the
// browser does; the command answers as soon as the opener runs, whatever it does after.
TEST(OpenSiteCommand, AnswersWithoutWaitingForTheOpener) {
    for (const std::string then : {"sleep", "fail"}) {
        StandInOpener opener(then == "fail" ? 4 : 0, true, then);
        const auto started = std::chrono::steady_clock::now();
        auto opened = krl::test::run_program(
            {krl::test::built_program("krl").string(), "invoke", "open_site", R"({"lang":"en","page":"home"})"});
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(opened.status, 0) << then << opened.err;
        EXPECT_EQ(opened.out, "null\n") << then;
        EXPECT_LT(took, std::chrono::seconds(10)) << then;
        EXPECT_EQ(opener.arguments(1), std::vector<std::string>{kBase + "/"}) << then;
    }
}

TEST(OpenSiteCommand, OpensThePageOrRefusesBeforeStartingAnything) {
    StandInOpener opener;
    const auto krl_path = krl::test::built_program("krl").string();
    auto opened = krl::test::run_program({krl_path, "invoke", "open_site", R"({"lang":"ru-RU","page":"terms"})"});
    EXPECT_EQ(opened.status, 0) << opened.err;
    EXPECT_EQ(opened.out, "null\n");
    EXPECT_EQ(opener.arguments(1), std::vector<std::string>{kBase + "/ru/oferta.html"});

    fs::remove(opener.log);
    auto refused = krl::test::run_program({krl_path, "invoke", "open_site", R"({"lang":"en","page":"Privacy"})"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "no such page\n");
    EXPECT_FALSE(fs::exists(opener.log));
}
#endif
