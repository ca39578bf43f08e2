#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <future>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "manager/account/session.hpp"
#include "manager/base/command_error.hpp"
#include "manager/base/settings.hpp"
#include "support/test_support.hpp"

using krl::Session;
using krl::test::EnvGuard;
using krl::test::ScratchDir;

namespace {

TEST(Session, ReadingRules) {
    const Session s{"http://a", "me@x.org", "t0k"};
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {R"({"server":"http://a","email":"me@x.org","token":"t0k"})", true},
        {R"(  {"token":"t0k","email":"me@x.org","server":"http://a"}  )" "\n", true},
        {R"({"server":"http://a","email":"me@x.org","token":"t0k","n":1})", true},
        {R"(["http://a","me@x.org","t0k"])", true},
        {R"(["http://a","me@x.org"])", false},
        {R"(["http://a","me@x.org","t0k",1])", false},
        {R"({"server":"http://a","email":"me@x.org","token":5})", false},
        {R"({"server":"http://a","email":"me@x.org"})", false},
        {R"({"server":"http://a","email":"me@x.org","token":"t0k"}{})", false},
        {R"({"server":"http://a","email":"me@x.org","token":"t0k"} x)", false},
        {R"({"server":"http://a","email":"me@x.org","token":"t0k","token":"t0k"})", false},
        {R"({"server":"http://a","email":"me@x.org","token":null})", false},
        {"", false},
        {"null", false},
        {R"({"server":"http://a","email":"me@x.org","token":"t0k")", false},
    };
    for (const auto& c : cases) {
        auto parsed = krl::parse_session(c.text);
        EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
        if (c.valid && parsed) {
            EXPECT_EQ(*parsed, s) << c.text;
        }
    }
}

TEST(Session, FileFormatIsCompactAndEscaped) {
    EXPECT_EQ(krl::serialize_session({"http://a/", "é@x", "a\"b\\c\n"}),
              "{\"server\":\"http://a/\",\"email\":\"é@x\",\"token\":\"a\\\"b\\\\c\\n\"}");
}

TEST(Session, LoadBelongsToCurrentServerOnly) {
    ScratchDir dir;
    EnvGuard env;
    env.set("KRL_SESSION_FILE", (dir / "session.json").string()).set("KRL_SERVER", "http://127.0.0.1:9");
    krl::test::write_file(dir / "session.json", R"({"server":"http://127.0.0.1:9","email":"e","token":"t"})");
    ASSERT_TRUE(krl::load_session());
    EXPECT_EQ(krl::require_session().email, "e");

    env.set("KRL_SERVER", "http://127.0.0.1:9/");
    EXPECT_FALSE(krl::load_session());
    EXPECT_TRUE(std::filesystem::exists(dir / "session.json"));  // a foreign file is left alone

    krl::test::write_file(dir / "session.json", "{\"server\":\"http://127.0.0.1:9/\",\"email\":\"\xff\",\"token\":\"t\"}");
    EXPECT_FALSE(krl::load_session());  // not UTF-8
}

TEST(Session, RequireWithoutFile) {
    ScratchDir dir;
    EnvGuard env;
    env.set("KRL_SESSION_FILE", (dir / "none.json").string());
    try {
        krl::require_session();
        FAIL() << "no error";
    } catch (const krl::CommandError& e) {
        EXPECT_STREQ(e.what(), "sign in first");
    }
}

TEST(Session, SaveCreatesOwnerOnlyFoldersAndOverwrites) {
    ScratchDir dir;
    EnvGuard env;
    const auto file = dir / "a" / "b" / "session.json";
    env.set("KRL_SESSION_FILE", file.string()).set("KRL_SERVER", "http://s");
    krl::test::write_file(dir / "a" / "placeholder", "");
    krl::save_session({"http://s", "long-address@example.org", std::string(200, 'x')});
    krl::save_session({"http://s", "e", "t"});
    EXPECT_EQ(krl::test::read_file(file), R"({"server":"http://s","email":"e","token":"t"})");

#ifndef _WIN32  // Windows access lists are checked in windows/platform_windows_test.cpp
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir / "a" / "b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A file that existed with wider rights is narrowed when the token is written into it.
    chmod(file.c_str(), 0644);
    krl::save_session({"http://s", "e", "t2"});
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST(Session, SaveFailureNamesWhatFailedWithTheSystemText) {
    ScratchDir dir;
    EnvGuard env;
    krl::test::write_file(dir / "plain-file", "x");
    std::filesystem::create_directories(dir / "folder" / "session.json");
    struct Case {
        std::filesystem::path session;
        std::string error;  // on Linux
    };
    const std::vector<Case> cases = {
        // A file where a folder must be made: that file's path, whatever lies below it.
        {dir / "plain-file" / "sub" / "session.json",
         "cannot create the folder " + (dir / "plain-file").string() + ": File exists (os error 17)"},
        {dir / "plain-file" / "session.json",
         "cannot create the folder " + (dir / "plain-file").string() + ": File exists (os error 17)"},
        // A folder where the file goes.
        {dir / "folder" / "session.json",
         "cannot write " + (dir / "folder" / "session.json").string() + ": Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        env.set("KRL_SESSION_FILE", c.session.string());
        try {
            krl::save_session({"s", "e", "secret-token"});
            ADD_FAILURE() << "no error for " << c.session;
        } catch (const krl::CommandError& e) {
            const std::string text = e.what();
#ifdef _WIN32
            EXPECT_NE(text.find(" (os error "), std::string::npos) << text;
            EXPECT_EQ(text.back(), ')');
#else
            EXPECT_EQ(text, c.error);
#endif
            EXPECT_EQ(text.find("secret-token"), std::string::npos);
        }
    }
}

#ifndef _WIN32
// Whatever stands at the session path, reading it neither fails nor waits: it is simply no
// session. (A FIFO would block a plain open until a writer came.)
TEST(Session, AnythingButARegularFileIsNoSessionAtOnce) {
    ScratchDir dir;
    EnvGuard env;
    const auto path = dir / "session.json";
    const std::string valid = R"({"server":"http://s","email":"e","token":"t"})";
    env.set("KRL_SESSION_FILE", path.string()).set("KRL_SERVER", "http://s");
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"a folder", [&] { std::filesystem::create_directory(path); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"a link to a device that never ends", [&] { std::filesystem::create_symlink("/dev/zero", path); }},
        {"a valid session padded far past any real one", [&] { krl::test::write_file(path, valid + std::string(2 << 20, ' ')); }},
    };
    for (const auto& [what, make] : cases) {
        std::filesystem::remove_all(path);
        make();
        auto loaded = std::async(std::launch::async, [] { return krl::load_session(); });
        if (loaded.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << what << ": reading waited";
            ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));  // lets a waiting reader go
        }
        EXPECT_FALSE(loaded.get()) << what;
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path))) << what;  // left as it was
    }
    // The same file without the padding is a session: the limit was the reason.
    std::filesystem::remove_all(path);
    krl::test::write_file(path, valid + "  ");
    EXPECT_TRUE(krl::load_session());
}
#endif

TEST(Session, ForgetIsQuiet) {
    ScratchDir dir;
    EnvGuard env;
    env.set("KRL_SESSION_FILE", (dir / "s.json").string());
    EXPECT_NO_THROW(krl::forget_session());
    krl::test::write_file(dir / "s.json", "x");
    krl::forget_session();
    EXPECT_FALSE(std::filesystem::exists(dir / "s.json"));
}

}  // namespace
