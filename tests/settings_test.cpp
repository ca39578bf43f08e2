/*
 * Checks how environment variables decide the server address, the session file path, the home
 * folder and the computer name. The cases build their environment with clean_env(), set only their
 * own variables on the returned guard, then call the krl functions and compare the results. The
 * guard is a local of the loop body or block, so each case has its own.
 */
#include <gtest/gtest.h>

#include "manager/base/settings.hpp"
#include "manager/system/system_settings.hpp"
#include "support/test_support.hpp"

using krl::test::EnvGuard;

namespace {

// A variable that the settings code reads must be listed here, or the value on the machine running
// the tests could decide a result.
const char* kAllVariables[] = {"KRL_SERVER", "KRL_SESSION_FILE", "APPDATA", "XDG_CONFIG_HOME", "HOME",
                               "USERPROFILE", "COMPUTERNAME", "HOSTNAME"};

// Starts from an environment where none of the program's variables is set.
EnvGuard clean_env() {
    EnvGuard env;
    for (auto name : kAllVariables) env.unset(name);
    return env;
}

TEST(Settings, ServerUrl) {
    struct Case {
        const char* value;  // nullptr: unset
        std::string expected;
    };
    const std::string fallback(krl::default_server_url());
    // Unset, empty and undecodable values all give the default address. Other text comes back
    // unchanged, with its spaces and trailing slashes.
    const Case cases[] = {
        {nullptr, fallback},
        {"", fallback},
        {"\xff\xfe", fallback},  // not valid Unicode
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://127.0.0.1:8080///", "http://127.0.0.1:8080///"},  // kept exactly
        {" https://x ", " https://x "},
    };
    for (const auto& c : cases) {
        auto env = clean_env();
        // A null pointer leaves the variable unset, which keeps that case apart from the one that
        // sets an empty string.
        if (c.value) env.set("KRL_SERVER", c.value);
        EXPECT_EQ(krl::server_url(), c.expected) << (c.value ? c.value : "(unset)");
    }
    // rfind with position 0 can match only at the start, so this tests for the https prefix.
    EXPECT_EQ(fallback.rfind("https://", 0), 0u);
}

TEST(Settings, SessionFileAndHome) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> vars;
        std::string session;
        std::string home;
    };
#ifdef _WIN32
    // Windows joins with a backslash unless the folder already ends in a separator, and
    // keeps the forward slashes of the relative part; it has no XDG folder.
    const Case cases[] = {
        {{}, ".\\Kavrel/Plugins Manager/session.json", "."},
        {{{"KRL_SESSION_FILE", "rel/s.json"}}, "rel/s.json", "."},
        {{{"KRL_SESSION_FILE", ""}, {"APPDATA", "C:\\a"}}, "C:\\a\\Kavrel/Plugins Manager/session.json", "."},
        {{{"APPDATA", "C:\\a\\"}, {"XDG_CONFIG_HOME", "C:\\x"}}, "C:\\a\\Kavrel/Plugins Manager/session.json", "."},
        {{{"APPDATA", "C:/a/"}}, "C:/a/Kavrel/Plugins Manager/session.json", "."},
        {{{"XDG_CONFIG_HOME", "C:\\x"}, {"HOME", "C:\\h"}}, "C:\\h\\Kavrel/Plugins Manager/session.json", "C:\\h"},
        {{{"HOME", "C:\\h"}, {"USERPROFILE", "C:\\u"}}, "C:\\h\\Kavrel/Plugins Manager/session.json", "C:\\h"},
        {{{"HOME", ""}, {"USERPROFILE", "C:\\u"}}, "C:\\u\\Kavrel/Plugins Manager/session.json", "C:\\u"},
    };
#else
    // KRL_SESSION_FILE, when not empty, is the whole path. Otherwise the folder comes from
    // APPDATA, XDG_CONFIG_HOME, HOME or USERPROFILE, in that order, then ".". Only HOME gets
    // .config added: /h gives /h/.config/Kavrel, while USERPROFILE /u gives /u/Kavrel.
    const Case cases[] = {
        {{}, "./Kavrel/Plugins Manager/session.json", "."},
        {{{"KRL_SESSION_FILE", "rel/s.json"}}, "rel/s.json", "."},
        {{{"KRL_SESSION_FILE", ""}, {"APPDATA", "/a"}}, "/a/Kavrel/Plugins Manager/session.json", "."},
        {{{"APPDATA", "/a/"}, {"XDG_CONFIG_HOME", "/x"}}, "/a/Kavrel/Plugins Manager/session.json", "."},
        {{{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, "/x/Kavrel/Plugins Manager/session.json", "/h"},
        {{{"HOME", "/h"}, {"USERPROFILE", "/u"}}, "/h/.config/Kavrel/Plugins Manager/session.json", "/h"},
        {{{"HOME", ""}, {"USERPROFILE", "/u"}}, "/u/Kavrel/Plugins Manager/session.json", "/u"},
    };
#endif
    for (const auto& c : cases) {
        auto env = clean_env();
        std::string label;
        for (auto [name, value] : c.vars) {
            env.set(name, value);
            // Collects the variables of the case, so a failed check names it.
            label += std::string(name) + "=" + value + " ";
        }
        EXPECT_EQ(krl::session_file().string(), c.session) << label;
        EXPECT_EQ(krl::home_dir().string(), c.home) << label;
    }
}

TEST(Settings, ComputerName) {
    {
        auto env = clean_env();
        env.set("COMPUTERNAME", "").set("HOSTNAME", "other");
        EXPECT_EQ(krl::computer_name(), "");  // empty is a value, not absence
    }
    {
        auto env = clean_env();
        env.set("HOSTNAME", "studio-pc");
        EXPECT_EQ(krl::computer_name(), "studio-pc");
    }
    {
        // Without either variable the system's host name comes before the literal.
        auto env = clean_env();
        // The host name differs between machines, so only its presence can be checked.
        EXPECT_FALSE(krl::computer_name().empty());
    }
}

}  // namespace
