// The sign-in commands and the command layer, driven through `krl invoke` against real
// servers on loopback, as scripts and the page use them.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "commands/worker_pool.hpp"
#include "manager/base/closing.hpp"
#include "manager/base/command_error.hpp"
#include "platform/platform.hpp"
#include "support/test_support.hpp"

using krl::test::EnvGuard;
using krl::test::LoopbackServer;
using krl::test::ScratchDir;

namespace {

// The two output streams are kept apart because the tests require that a failed command writes
// nothing to out.
struct Invoked {
    int status;
    std::string out, err;
};

// Runs the built krl as a process of its own and returns once it has a result. The tests steer it
// through environment variables, not arguments, so those must be set before the call. An empty
// list runs a bare "krl invoke".
Invoked krl_invoke(const std::vector<std::string>& words) {
    std::vector<std::string> argv{krl::test::built_program("krl").string(), "invoke"};
    argv.insert(argv.end(), words.begin(), words.end());
    auto r = krl::test::run_program(argv);
    return {r.status, r.out, r.err};
}

// Gives each test a loopback server with the three sign-in routes, a scratch folder for the
// session file and an environment that points krl at both. Tests choose the answers through
// start_answer, verify_answer and verify_status, then read requests to see what krl sent. Handlers
// run on the server's threads, so they take the mutex. The tests read requests without it, after
// krl has ended.
class SignIn : public ::testing::Test {
protected:
    void SetUp() override {
        server.server().Post("/v1/auth/start", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            requests.push_back(req.path + " " + req.body);
            res.set_content(start_answer, "application/json");
        });
        server.server().Post("/v1/auth/verify", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            requests.push_back(req.path + " " + req.body);
            res.status = verify_status;
            res.set_content(verify_answer, "application/json");
        });
        server.server().Post("/v1/auth/logout", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            // Records the Authorization header instead of the body, so a test can see which token
            // was sent.
            requests.push_back(req.path + " " + req.get_header_value("Authorization"));
            // Logout fails on purpose: signing out has to work even when the server answers with
            // an error.
            res.status = 500;
        });
        server.start();
        // The added slash lets the tests prove that the address is stored as configured, while
        // request paths still arrive as /v1/auth/start, without a doubled slash.
        env.set("KRL_SERVER", server.url() + "/").set("KRL_SESSION_FILE", (dir / "session.json").string());
    }
    std::string session_text() { return krl::test::read_file(dir / "session.json"); }

    std::mutex mutex;
    std::vector<std::string> requests;
    std::string start_answer = "{}";
    std::string verify_answer;
    int verify_status = 200;
    // Declared after the mutex, the answers and the request list, so it is destroyed before them
    // and its handlers do not outlive what they use.
    LoopbackServer server;
    ScratchDir dir;
    EnvGuard env;
};

TEST_F(SignIn, SendCode) {
    start_answer = "null";
    auto r = krl_invoke({"send_code", R"({"email":" Me@X.org "})"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "null\n");
    ASSERT_EQ(requests.size(), 1u);
    // The address goes out exactly as given: neither its spaces nor its capitals are changed.
    EXPECT_EQ(requests[0], R"(/v1/auth/start {"email":" Me@X.org "})");

    // An empty body with status 200 is not JSON, so the command fails. Only the start of the
    // message is compared, since the parser's own text follows.
    start_answer = "";
    r = krl_invoke({"send_code", R"({"email":"a@b.c"})"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Failed to read JSON: ", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(SignIn, StoresTheSessionUnderTheServerAsConfigured) {
    struct Case {
        std::string answer;
        std::string expected_email;
    };
    const Case cases[] = {
        {R"({"token":"T1"})", "me@x.org"},
        {R"({"token":"T2","email":"Me@X.org"})", "Me@X.org"},
        {R"({"token":"","email":5})", "me@x.org"},
    };
    for (const auto& c : cases) {
        verify_answer = c.answer;
        auto r = krl_invoke({"sign_in", R"({"email":"me@x.org","code":"123456"})"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, nlohmann::json(c.expected_email).dump() + "\n");
        auto stored = nlohmann::json::parse(session_text());
        // The slash added in SetUp must still be there.
        EXPECT_EQ(stored["server"], server.url() + "/");
        EXPECT_EQ(stored["email"], c.expected_email);
        auto state = krl_invoke({"state"});
        EXPECT_NE(state.out.find("\"signed_in\":true"), std::string::npos) << state.out;
        // The token is a secret: no output of krl shows it.
        EXPECT_EQ(state.out.find("\"T"), std::string::npos);
    }
    // The call names email first, but the body sent has its keys in alphabetical order.
    EXPECT_EQ(requests.back(), R"(/v1/auth/verify {"code":"123456","email":"me@x.org"})");
}

TEST_F(SignIn, FailuresStoreNothing) {
    // This text is not a valid session, so a failed sign-in that wrote or removed the file would
    // show.
    krl::test::write_file(dir / "session.json", "previous");
    struct Case {
        int status;
        std::string answer;
        std::string error;
    };
    // A missing token, a token that is not a string and an answer that is not an object all give
    // the same error. For status 400 the text comes from detail.message in the answer.
    const Case cases[] = {
        {200, R"({"email":"me@x.org"})", "no token"},
        {200, R"({"token":12})", "no token"},
        {200, "[]", "no token"},
        {400, R"({"detail":{"message":"wrong code"}})", "wrong code"},
    };
    for (const auto& c : cases) {
        verify_status = c.status;
        verify_answer = c.answer;
        auto r = krl_invoke({"sign_in", R"({"email":"me@x.org","code":"1"})"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.error + "\n");
        EXPECT_EQ(session_text(), "previous");
    }
}

TEST_F(SignIn, BadCallsFailBeforeAnyWork) {
    // Covers a missing field, wrong types, arguments that are not an object, broken JSON and
    // unknown commands. "State" fails because command names are case-sensitive.
    const std::vector<std::vector<std::string>> calls = {
        {"sign_in", R"({"email":"me@x.org"})"},
        {"sign_in", R"({"email":"me@x.org","code":123456})"},
        {"send_code", R"({"email":null})"},
        {"send_code", R"(["a@b.c"])"},
        {"send_code", "{not json"},
        {"no_such_command", "{}"},
        {"State", "{}"},
        // Usage errors of the command line itself: the same status as any failure.
        {},
        {"state", "{}", "more"},
        {"--no-such-option", "state"},
    };
    for (const auto& call : calls) {
        auto r = krl_invoke(call);
        std::string shown;
        for (const auto& word : call) shown += word + " ";
        EXPECT_EQ(r.status, 1) << shown;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(r.err.empty());
        EXPECT_EQ(r.err.back(), '\n');
    }
    // No route was called, so the arguments were refused before anything was sent.
    EXPECT_TRUE(requests.empty());
}

TEST_F(SignIn, SignOutAlwaysSucceeds) {
    // No session: nothing is sent.
    auto r = krl_invoke({"sign_out"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "null\n");
    EXPECT_TRUE(requests.empty());

    // A session and a server that fails: the file still goes.
    krl::test::write_file(dir / "session.json",
                          nlohmann::ordered_json{{"server", server.url() + "/"}, {"email", "e"}, {"token", "tk"}}.dump());
    r = krl_invoke({"sign_out"});
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(requests.size(), 1u);
    // The token from the stored session is sent as a bearer token.
    EXPECT_EQ(requests[0], "/v1/auth/logout Bearer tk");
    EXPECT_FALSE(std::filesystem::exists(dir / "session.json"));
    EXPECT_NE(krl_invoke({"state"}).out.find("\"signed_in\":false"), std::string::npos);

    // A server that cannot be reached at all.
    krl::test::write_file(dir / "session.json",
                          nlohmann::ordered_json{{"server", "http://127.0.0.1:1"}, {"email", "e"}, {"token", "tk"}}.dump());
    // The configured address is changed along with the stored one, so the session still belongs to
    // the configured server.
    env.set("KRL_SERVER", "http://127.0.0.1:1");
    r = krl_invoke({"sign_out"});
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "session.json"));
}

// Uses no fixture and starts no server: state has to answer from the settings and the session file
// alone.
TEST(State, ReportsSessionAndSettings) {
    ScratchDir dir;
    EnvGuard env;
    env.set("KRL_SERVER", "http://127.0.0.1:5//").set("KRL_SESSION_FILE", (dir / "s.json").string());
    env.unset("COMPUTERNAME").set("HOSTNAME", "studio");
    const std::string platform(krl::platform::platform_name());
    auto r = krl_invoke({"state"});
    EXPECT_EQ(r.status, 0);
    // Compares the whole line, so a new, renamed or reordered key fails here, and so does a
    // changed version number. Without a session, email is null instead of being left out.
    EXPECT_EQ(r.out,
              R"({"app_install":"portable","computer":"studio","email":null,"platform":")" + platform + R"(","server":"http://127.0.0.1:5//","signed_in":false,"version":"0.4.10"})"
              "\n");
    krl::test::write_file(dir / "s.json", R"({"server":"http://127.0.0.1:5//","email":"a@b","token":"t"})");
    EXPECT_EQ(krl_invoke({"state"}).out,
              R"({"app_install":"portable","computer":"studio","email":"a@b","platform":")" + platform + R"(","server":"http://127.0.0.1:5//","signed_in":true,"version":"0.4.10"})"
              "\n");
    // A session file that cannot be parsed counts as signed out.
    krl::test::write_file(dir / "s.json", "{broken");
    EXPECT_NE(krl_invoke({"state"}).out.find("\"signed_in\":false"), std::string::npos);
}

TEST(WorkerPool, ALongTaskNeverHoldsBackAQuickOne) {
    std::promise<void> release_long;
    auto long_may_end = release_long.get_future().share();
    std::promise<void> quick_done;
    {
        krl::commands::WorkerPool pool;
        pool.submit([long_may_end] { long_may_end.wait(); });
        pool.submit([&quick_done] { quick_done.set_value(); });
        // A non-fatal check, because leaving the block here would make the pool join a long task
        // that was never released.
        EXPECT_EQ(quick_done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(pool.thread_count(), 2u);
        release_long.set_value();
    }  // joins both
}

// 300 calls at once used to leave 300 idle threads for the program's life.
TEST(WorkerPool, AfterABurstOnlyAFewIdleThreadsStayAndThoseEndInTime) {
    constexpr std::size_t burst = 40;
    std::promise<void> release;
    // A shared future lets one set_value() release all 40 tasks, each holding its own copy.
    auto may_end = release.get_future().share();
    std::atomic<std::size_t> done{0};
    // Keeps at most 4 idle threads, and those end after 300 ms without work.
    krl::commands::WorkerPool pool(4, std::chrono::milliseconds(300));
    for (std::size_t i = 0; i < burst; ++i) pool.submit([may_end, &done] {
        may_end.wait();
        ++done;
    });
    EXPECT_EQ(pool.thread_count(), burst);  // none waited for another
    release.set_value();
    // Polls until at most the given number of threads is left, for about 5 seconds (500 rounds of
    // 10 ms), then returns the last count for the caller to check.
    const auto settled = [&pool](std::size_t most) {
        for (int i = 0; i < 500 && pool.thread_count() > most; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return pool.thread_count();
    };
    // An upper limit, not an exact count, since some idle threads may already have ended.
    EXPECT_LE(settled(4), 4u);
    EXPECT_EQ(done, burst);
    EXPECT_EQ(settled(0), 0u);  // idle for longer than 300 ms
    // The pool still works after its threads have gone.
    std::promise<void> again;
    pool.submit([&again] { again.set_value(); });
    EXPECT_EQ(again.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// At the exit: a task stuck in a call is not waited for past the deadline; tasks that did
// not start never run; once the stuck one ends, stopping succeeds.
TEST(WorkerPool, StopWaitsForRunningTasksOnlyUntilTheDeadline) {
    std::promise<void> release;
    auto may_end = release.get_future().share();
    std::promise<void> started;
    std::atomic<bool> late_ran{false};
    krl::commands::WorkerPool pool;
    pool.submit([may_end, &started] {
        started.set_value();
        may_end.wait();
    });
    // The task must be running before stop() is called, because a task that has not started would
    // be dropped instead of waited for.
    started.get_future().wait();
    const auto before = std::chrono::steady_clock::now();
    // The task is still blocked, so stop() gives up at the deadline and returns false. The next
    // check shows that it did use the full 200 ms.
    EXPECT_FALSE(pool.stop(before + std::chrono::milliseconds(200)));
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(200));
    // Submitted after stopping began, so it must not run, even once the blocked task has ended.
    pool.submit([&late_ran] { late_ran = true; });
    release.set_value();
    EXPECT_TRUE(pool.stop(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    EXPECT_FALSE(late_ran);
}

// Changing a plug-in's files is never cut off: once closing has begun no change starts,
// and the exit waits for one under way.
TEST(Closing, WaitsForFilesBeingPlacedAndLetsNoneBegin) {
    std::promise<void> holding;
    std::atomic<bool> placed{false};
    std::thread placing([&] {
        krl::ExitHold hold;
        holding.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        placed = true;
    });
    // Makes sure the hold exists before closing begins. Otherwise its constructor could throw
    // inside the thread, where nothing catches it, and end the test program.
    holding.get_future().wait();
    krl::begin_closing();
    krl::wait_for_exit_holds();
    // The hold is released at the end of the lambda, after placed is set, so a wait that returned
    // early would find it still false.
    EXPECT_TRUE(placed);
    placing.join();
    try {
        krl::ExitHold too_late;
        ADD_FAILURE() << "a change began while the program was closing";
    } catch (const krl::CommandError& e) {
        EXPECT_STREQ(e.what(), "the program is closing");
    }
}

}  // namespace
