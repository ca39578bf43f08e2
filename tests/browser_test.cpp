// The website's pages by name and language, and opening addresses through the desktop's
// opener: a stand-in xdg-open first on PATH records what it was given.
#include <gtest/gtest.h>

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
// a log and exits with the given status. PATH is that folder alone.
struct StandInOpener {
    ScratchDir scratch;
    EnvGuard env;
    fs::path log = scratch / "opened.log";
    explicit StandInOpener(int status = 0, bool present = true) {
        fs::create_directory(scratch / "bin");
        if (present) {
            krl::test::write_file(scratch / "bin/xdg-open",
                                  "#!/bin/sh\nprintf '%s\\0' \"$@\" >> '" + log.string() + "'\nexit " +
                                      std::to_string(status) + "\n");
            fs::permissions(scratch / "bin/xdg-open", fs::perms::owner_all);
        }
        env.set("PATH", (scratch / "bin").string());
    }
    // Every argument of every run, in order.
    std::vector<std::string> arguments() const {
        std::vector<std::string> out;
        std::string text = krl::test::read_file(log);
        for (std::size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
            out.push_back(text.substr(start, end - start));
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
    for (const auto& address : addresses) EXPECT_NO_THROW(krl::open_in_browser(address)) << address;
    EXPECT_EQ(opener.arguments(), addresses);
    EXPECT_FALSE(fs::exists(opener.scratch / "pwned"));
}

TEST(OpenInBrowser, FailureNamesTheWholeAddress) {
    const std::string address = kBase + "/ru/oferta.html";
    for (bool present : {true, false}) {
        StandInOpener opener(present ? 4 : 0, present);  // an opener that fails, or none at all
        EXPECT_EQ(command_error([&] { krl::open_in_browser(address); }), "cannot open the browser: " + address)
            << (present ? "failing opener" : "no opener");
    }
}

TEST(OpenSiteCommand, OpensThePageOrRefusesBeforeStartingAnything) {
    StandInOpener opener;
    const auto krl_path = krl::test::built_program("krl").string();
    auto opened = krl::test::run_program({krl_path, "invoke", "open_site", R"({"lang":"ru-RU","page":"terms"})"});
    EXPECT_EQ(opened.status, 0) << opened.err;
    EXPECT_EQ(opened.out, "null\n");
    EXPECT_EQ(opener.arguments(), std::vector<std::string>{kBase + "/ru/oferta.html"});

    fs::remove(opener.log);
    auto refused = krl::test::run_program({krl_path, "invoke", "open_site", R"({"lang":"en","page":"Privacy"})"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "no such page\n");
    EXPECT_FALSE(fs::exists(opener.log));
}
#endif
