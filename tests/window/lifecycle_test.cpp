// The window's life without a toolkit: the command line's one rule, the page's waiting
// calls across a page that goes, the rule that brings the page back, and the order of
// run_window over a backend that records what it is asked. Built for both systems (and
// run under Wine for Windows); the real windows are in window_test.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/lifecycle.hpp"
#include "shell/page_calls.hpp"
#include "shell/shell_config.hpp"
#include "shell/shell_options.hpp"

namespace {

using namespace krl::shell;
using namespace std::chrono_literals;

// Each row gives the words after the program name and what the parser must return for them;
// "--data-dir=/tmp/d" and "--data-dir /tmp/d" must come out the same.
TEST(ShellOptions, OneRuleReadsTheCommandLine) {
    struct Case {
        std::vector<std::string> arguments;
        bool automation;
        // Empty means that no folder was given, which is not the same as an empty folder name: the
        // rows with an empty name expect an error.
        std::optional<std::string> data_dir;
        // The exact text is compared, and an empty one means the line was accepted.
        std::string error;
    };
    const Case cases[] = {
        {{}, false, std::nullopt, ""},
        {{"--automation"}, true, std::nullopt, ""},
        {{"--data-dir", "/tmp/d"}, false, "/tmp/d", ""},
        {{"--data-dir=/tmp/d", "--automation"}, true, "/tmp/d", ""},
        {{"--data-dir", "a", "--data-dir", "b"}, false, "b", ""},       // the last one counts
        {{"--data-dir", "--automation"}, false, "--automation", ""},     // the next word is the folder
        {{"--data-dir"}, false, std::nullopt, "--data-dir needs a folder"},
        {{"--data-dir="}, false, std::nullopt, "--data-dir needs a folder"},
        {{"--data-dir", ""}, false, std::nullopt, "--data-dir needs a folder"},
        {{"--no-such-switch"}, false, std::nullopt, "unknown option \"--no-such-switch\""},
        {{"--data-directory=x"}, false, std::nullopt, "unknown option \"--data-directory=x\""},
        {{"index.html"}, false, std::nullopt, "unexpected argument \"index.html\""},
        {{"--automation", "-"}, true, std::nullopt, "unknown option \"-\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const ParsedOptions parsed = parse_shell_options(c.arguments);
        EXPECT_EQ(parsed.error, c.error);
        // After an error the options are not compared, so what a failed row lists for automation
        // and data_dir has no effect. The last row, for example, only pins the error for "-".
        if (!c.error.empty()) continue;
        EXPECT_EQ(parsed.options.automation, c.automation);
        EXPECT_EQ(parsed.options.data_dir, c.data_dir);
    }
}

// The window's thread, as a queue the test runs by hand.
struct Queue {
    std::deque<std::function<void()>> work;
    // Workers post while the window's thread takes work out, so both sides of the deque go through
    // this lock.
    std::mutex mutex;
    void post(std::function<void()> item) {
        std::lock_guard lock(mutex);
        work.push_back(std::move(item));
    }
    // Runs items in the order they were posted until none is left, including those that an item
    // posts while it runs.
    void run() {
        for (;;) {
            std::function<void()> item;
            {
                // The lock ends with this block, before item() is called. An item may post to this
                // same queue, and std::mutex cannot be locked twice by one thread.
                std::lock_guard lock(mutex);
                if (work.empty()) return;
                item = std::move(work.front());
                work.pop_front();
            }
            item();
        }
    }
};

using Answers = std::vector<std::pair<bool, std::string>>;

// The second call is answered before the first and from another thread, so an answer must be
// matched by its call and not by order of arrival. The answer may only be handed to post; the
// callback runs when the queue does.
TEST(PageCalls, AnAnswerReachesItsOwnCallOnceAndOnTheWindowsThread) {
    Queue queue;
    PageCalls calls([&queue](std::function<void()> work) { queue.post(std::move(work)); });
    Answers first, second;
    Responder respond_first = calls.add([&](bool ok, const std::string& text) { first.emplace_back(ok, text); });
    Responder respond_second = calls.add([&](bool ok, const std::string& text) { second.emplace_back(ok, text); });
    // A call counts as waiting from add until its answer is delivered; the count is back at zero
    // once the queue has run.
    EXPECT_EQ(calls.waiting(), 2u);

    std::thread worker([&] {
        respond_second(true, "2");
        respond_second(false, "a second answer");  // ignored: one answer per call
        respond_first(false, "failed");
    });
    // Joining first makes the next check certain: the worker has given all its answers, and still
    // nothing may have reached the callback.
    worker.join();
    EXPECT_TRUE(first.empty()) << "answered off the window's thread";
    queue.run();
    EXPECT_EQ(first, (Answers{{false, "failed"}}));
    EXPECT_EQ(second, (Answers{{true, "2"}}));
    EXPECT_EQ(calls.waiting(), 0u);
}

// Three calls cover both sides of a page's end: call 1 is answered before it, calls 0 and 2 are
// still open and are answered by page_lost itself. Their workers' own answers then come too late
// and must vanish.
TEST(PageCalls, APageThatGoesHasItsWaitingCallsAnsweredAndNeverGetsTheLateAnswers) {
    Queue queue;
    PageCalls calls([&queue](std::function<void()> work) { queue.post(std::move(work)); });
    Answers old_page;
    std::vector<Responder> old_calls;
    for (int i = 0; i < 3; ++i)
        old_calls.push_back(calls.add([&old_page, i](bool ok, const std::string& text) {
            // The call's number goes in front of the text, so the comparison below shows which
            // call got which answer and in what order.
            old_page.emplace_back(ok, std::to_string(i) + ": " + text);
        }));
    old_calls[1](true, "answered before the page went");
    // The answer has to be delivered, not just queued, before the page is lost; this run takes
    // call 1 off the waiting ones.
    queue.run();

    // The queue is not run between this and the check, so page_lost has to call the callbacks
    // directly. It takes the open calls in the order they were added, 0 then 2, and does not touch
    // call 1 again.
    calls.page_lost();
    const std::string lost(kPageLostText);
    EXPECT_EQ(old_page, (Answers{{true, "1: answered before the page went"}, {false, "0: " + lost}, {false, "2: " + lost}}));
    EXPECT_EQ(calls.waiting(), 0u);

    // The page loaded since then makes its own calls; the old page's workers answer late.
    Answers new_page;
    // The new call is added before the late answers arrive, so an old responder that was matched
    // to whatever call is waiting now would show up in new_page.
    Responder fresh = calls.add([&](bool ok, const std::string& text) { new_page.emplace_back(ok, text); });
    old_calls[0](true, "late");
    old_calls[2](true, "late");
    queue.run();
    // Three is one real answer and two lost ones; a late answer let through would make it four or
    // more.
    EXPECT_EQ(old_page.size(), 3u) << "a late answer reached the page that went";
    EXPECT_TRUE(new_page.empty()) << "a late answer reached the next page";
    fresh(true, "its own");
    queue.run();
    EXPECT_EQ(new_page, (Answers{{true, "its own"}}));
}

// A worker can hold its responder for longer than the PageCalls that made it. Calling it then must
// neither reach the callback nor use the destroyed object, even though the queue is still there
// and is run afterwards.
TEST(PageCalls, AnAnswerAfterTheWindowHasGoneIsDropped) {
    Queue queue;
    Answers answers;
    Responder respond;
    {
        PageCalls calls([&queue](std::function<void()> work) { queue.post(std::move(work)); });
        respond = calls.add([&](bool ok, const std::string& text) { answers.emplace_back(ok, text); });
    }
    respond(true, "too late");
    queue.run();
    EXPECT_TRUE(answers.empty());
}

// The rule is given the time of each end as an argument, so minutes can be played through without
// sleeping.
TEST(RecoveryRule, ThePageComesBackButNeverRoundAndRound) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point t0 = Clock::now();
    // The steps are written in terms of the rule's own constants, so the table follows when they
    // change. "hang - 1s" does presume a grace of more than one second, or that step would not
    // come after the one at 0s.
    const auto pause = kPageRecoveryPause;
    const auto hang = kHangGrace;
    struct Step {
        PageEnd how;
        // Counted from t0, not from the step before; the steps of a case must be listed in rising
        // order.
        Clock::duration at;
        Recovery expected;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // The hang rows work on the time since a hang was first reported. Reports at 0s and hang - 1s
    // are within the grace, the one at hang + 1s is past it and reloads. In the separate hangs, a
    // report at 4 * hang would also be past the grace if it still counted from 0s; it is left
    // because the gap starts a new hang, and 5 * hang + 1s is then hang + 1s into that one.
    // Renderer and browser each keep their own pause: a browser end 1s after a renderer's reload
    // is still recreated.
    const Case cases[] = {
        {"a renderer that ends is reloaded",
         {{PageEnd::renderer_exited, 0s, Recovery::reload}}},
        {"a renderer that ends again at once is left, later it is reloaded again",
         {{PageEnd::renderer_exited, 0s, Recovery::reload},
          {PageEnd::renderer_exited, 1s, Recovery::leave},
          {PageEnd::renderer_exited, pause + 1s, Recovery::reload}}},
        {"a page that hangs for a moment is left; one that goes on hanging is reloaded, once per pause",
         {{PageEnd::renderer_unresponsive, 0s, Recovery::leave},
          {PageEnd::renderer_unresponsive, hang - 1s, Recovery::leave},
          {PageEnd::renderer_unresponsive, hang + 1s, Recovery::reload},
          {PageEnd::renderer_unresponsive, 2 * hang + 2s, Recovery::leave},
          {PageEnd::renderer_unresponsive, pause + 2 * hang, Recovery::reload}}},
        {"hang reports far apart are separate hangs, each given the grace",
         {{PageEnd::renderer_unresponsive, 0s, Recovery::leave},
          {PageEnd::renderer_unresponsive, 4 * hang, Recovery::leave},
          {PageEnd::renderer_unresponsive, 5 * hang + 1s, Recovery::reload}}},
        {"a browser that ends is made again",
         {{PageEnd::browser_exited, 0s, Recovery::recreate}}},
        {"a browser that ends again soon after ends the program",
         {{PageEnd::browser_exited, 0s, Recovery::recreate},
          {PageEnd::browser_exited, pause - 1s, Recovery::end}}},
        {"browser failures far apart are each recovered",
         {{PageEnd::browser_exited, 0s, Recovery::recreate},
          {PageEnd::browser_exited, pause + 1s, Recovery::recreate}}},
        {"a renderer's reload does not count against the browser, nor the other way",
         {{PageEnd::renderer_exited, 0s, Recovery::reload},
          {PageEnd::browser_exited, 1s, Recovery::recreate},
          {PageEnd::renderer_exited, pause + 1s, Recovery::reload}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rule remembers earlier ends, so each case needs a fresh one.
        RecoveryRule rule;
        for (const auto& step : c.steps) EXPECT_EQ(rule.on_page_end(step.how, t0 + step.at), step.expected);
    }
}

// A backend that records the hooks it is asked for and plays a script of window events
// from inside its loop.
class ScriptedBackend final : public WindowBackend {
public:
    // One entry for each hook that logs, in the order called. Tests compare the whole list, so an
    // extra, absent or misplaced call fails them; post, post_after and quit leave no entry.
    std::vector<std::string> log;
    std::function<void(WindowEvents&)> script;  // run once, inside run_loop
    std::optional<std::string> open_error;
    bool other_copy_runs = false;
    std::string fail_in_open;  // reported through WindowEvents::failed from inside open()
    // Holds what post is given until run_loop or drain runs it, both on the test's own thread.
    Queue queue;

    bool hand_over_to_running_copy() override {
        log.push_back("hand over?");
        return other_copy_runs;
    }

    std::optional<std::string> open(WindowEvents& events) override {
        log.push_back("open");
        // run_loop hands this to the script, so open must have been called before the loop is.
        events_ = &events;
        // The failure is reported while open is still running, and open may then return no error
        // of its own; the caller has to notice it by itself.
        if (!fail_in_open.empty()) events.failed(fail_in_open);
        return open_error;
    }
    void run_loop() override {
        log.push_back("run_loop");
        // Starting the loop forgets an earlier quit. A quit asked for during open is therefore
        // lost if the loop is started anyway, which is why a failure in open must keep run_window
        // from starting it.
        quit_ = false;
        // The script runs before the first turn. If it has already led to quit, the loop makes no
        // turn, and work still queued is left for drain.
        if (script) script(*events_);
        // The loop turns until asked to end, running what workers hand over.
        for (int i = 0; i < 2000 && !quit_; ++i) {
            queue.run();
            // With at most 2000 turns of a millisecond or more each, a quit that never comes ends
            // the test after some seconds instead of hanging it.
            std::this_thread::sleep_for(1ms);
        }
        // The wording tells the two ways out apart, so a test that compares the log fails when the
        // loop merely ran out of turns.
        log.push_back(quit_ ? "loop ended" : "loop never asked to end");
    }
    // The flag has no lock, so quit belongs on the loop's thread; a worker's wish to end has to
    // come through post.
    void quit() override { quit_ = true; }
    void destroy() override { log.push_back("destroy"); }
    void post(std::function<void()> work) override { queue.post(std::move(work)); }
    // Timed work waits here until the test lets its time come.
    void post_after(std::chrono::milliseconds delay, std::function<void()> work) override {
        // The delay is only recorded and nothing waits for it; delays[n] belongs to timers[n].
        delays.push_back(delay);
        timers.push_back(std::move(work));
    }
    std::vector<std::chrono::milliseconds> delays;
    // Entries stay here after they are called, so an index keeps meaning the same timer for the
    // whole run.
    std::vector<std::function<void()>> timers;
    std::vector<std::string> scripts;
    bool quit_asked() const { return quit_; }
    void drain() override {
        // Logged before the queue runs, so anything the leftover work does to the backend appears
        // after "drain" in the log.
        log.push_back("drain");
        queue.run();
    }
    void run_script(const std::string& script) override {
        log.push_back("script");
        // The text is kept apart from the log, so tests can compare the order of calls without
        // spelling out each script.
        scripts.push_back(script);
    }
    void reload() override { log.push_back("reload"); }
    void recreate() override { log.push_back("recreate"); }

private:
    WindowEvents* events_ = nullptr;
    bool quit_ = false;
};

// One call is held open across the page's end and one has a name no handler takes. The first must
// be answered with the lost text when the page ends, the second with an error, and the worker's
// answer during close must add nothing.
TEST(RunWindow, APageThatGoesHasItsRunningCallAnsweredAndComesBack) {
    ScriptedBackend backend;
    Answers answers;
    std::vector<std::string> order;
    std::thread worker;
    Responder held;
    const HandlerFactory make = [&](PageChannel&) {
        CommandHandlers handlers;
        handlers.invoke = [&](std::string_view name, std::string, Responder respond) {
            // Returning false says that the name is not known here; run_window then answers the
            // call with the "unknown command" text.
            if (name != "slow") return false;
            // The copy lets the responder outlive invoke, as it would in a worker that is still
            // busy.
            held = respond;  // answers only at the end
            return true;
        };
        handlers.close = [&](std::chrono::steady_clock::time_point) {
            order.push_back("close");
            held(true, "late");  // the worker's answer after the page went
            return true;
        };
        return handlers;
    };
    backend.script = [&](WindowEvents& events) {
        events.call("slow", "{}", [&](bool ok, const std::string& text) { answers.emplace_back(ok, text); });
        events.call("unknown_name", "{}", [&](bool ok, const std::string& text) { answers.emplace_back(ok, text); });
        // Delivers what is queued while the page is still up, so the unknown name gets its own
        // error. Only "slow" is then left waiting when the page ends.
        backend.queue.run();
        events.page_ended(PageEnd::renderer_exited);
        events.closed();
    };
    const RunOutcome outcome = run_window(backend, make);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.failure, "");
    EXPECT_EQ(answers, (Answers{{false, "unknown command \"unknown_name\""}, {false, std::string(kPageLostText)}}));
    // The reload comes between run_loop and "loop ended": the page returns within the same loop,
    // without a second open.
    EXPECT_EQ(backend.log, (std::vector<std::string>{"hand over?", "open", "run_loop", "reload", "loop ended", "destroy", "drain"}));
    EXPECT_EQ(order, std::vector<std::string>{"close"});
}

// The two ends come straight after each other, well within the recovery pause, so the first asks
// for a recreate and the second ends the loop with status 1. The log must therefore hold
// "recreate" just once.
TEST(RunWindow, ABrowserThatFailsTwiceEndsWithTheStartFailure) {
    ScriptedBackend backend;
    backend.script = [](WindowEvents& events) {
        events.page_ended(PageEnd::browser_exited);
        events.page_ended(PageEnd::browser_exited);
    };
    const RunOutcome outcome = run_window(backend, [](PageChannel&) { return CommandHandlers{}; });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.failure, kBrowserEndedTwiceText);
    EXPECT_EQ(backend.log, (std::vector<std::string>{"hand over?", "open", "run_loop", "recreate", "loop ended", "destroy", "drain"}));
}

TEST(RunWindow, FailuresToStartEndTheRunWithTheirReason) {
    {
        ScriptedBackend backend;
        // A reason returned from open skips the loop and becomes the outcome's failure, but
        // destroy and drain still follow.
        backend.open_error = "the window cannot be created";
        const RunOutcome outcome = run_window(backend, [](PageChannel&) { return CommandHandlers{}; });
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.failure, "the window cannot be created");
        EXPECT_EQ(backend.log, (std::vector<std::string>{"hand over?", "open", "destroy", "drain"}));
    }
    {
        ScriptedBackend backend;
        // The handlers are made after the question of a running copy and before the window opens,
        // so a throwing factory leaves no "open" in the log. The exception must not leave
        // run_window; its what() becomes the failure.
        const RunOutcome outcome =
            run_window(backend, [](PageChannel&) -> CommandHandlers { throw std::runtime_error("no workers"); });
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.failure, "no workers");
        EXPECT_EQ(backend.log, (std::vector<std::string>{"hand over?", "destroy", "drain"}));
    }
    {
        // A web view that fails while the window opens: the loop is not started at all.
        ScriptedBackend backend;
        backend.fail_in_open = "the WebView2 web view cannot be created";
        const RunOutcome outcome = run_window(backend, [](PageChannel&) { return CommandHandlers{}; });
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.failure, "the WebView2 web view cannot be created");
        EXPECT_EQ(backend.log, (std::vector<std::string>{"hand over?", "open", "destroy", "drain"}));
    }
    {
        // A web view that cannot be made once the loop runs (WebView2 reports it late).
        ScriptedBackend backend;
        // Here the loop is already turning, so the failure has to end it as well as set the
        // reason.
        backend.script = [](WindowEvents& events) { events.failed("the WebView2 runtime is not installed"); };
        const RunOutcome outcome = run_window(backend, [](PageChannel&) { return CommandHandlers{}; });
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.failure, "the WebView2 runtime is not installed");
    }
}

// When another copy takes over, the run is a success with nothing to undo: neither destroy nor
// drain is called, as nothing was made.
TEST(RunWindow, ASecondCopyOpensNoWindowAndMakesNoHandlers) {
    ScriptedBackend backend;
    backend.other_copy_runs = true;
    bool made = false;
    const RunOutcome outcome = run_window(backend, [&](PageChannel&) {
        made = true;
        return CommandHandlers{};
    });
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.failure, "");
    EXPECT_FALSE(made);
    EXPECT_EQ(backend.log, std::vector<std::string>{"hand over?"});
}

// The handlers' channel is used from a worker while the loop is up and again from close. The first
// event must become a script; the second must not, or a further "script" would stand in the log.
TEST(RunWindow, EventsAndExitRequestsFromWorkersReachTheWindowOnlyWhileItIsUp) {
    ScriptedBackend backend;
    PageChannel* channel = nullptr;
    backend.script = [&](WindowEvents&) {
        // The thread is joined inside the script, before the first turn, so both requests are
        // queued by the time the loop looks. The event was sent first and must reach the page
        // before the exit ends the loop.
        std::thread([&] {
            channel->send_event("install-progress", "{}");
            channel->request_exit();
        }).join();
    };
    const RunOutcome outcome = run_window(backend, [&](PageChannel& given) {
        // Kept beyond the factory's call, so the channel has to live at least until the close
        // handler has returned.
        channel = &given;
        CommandHandlers handlers;
        handlers.close = [&](std::chrono::steady_clock::time_point) {
            channel->send_event("install-progress", "{}");  // after the window has gone
            return true;
        };
        return handlers;
    });
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(backend.log,
              (std::vector<std::string>{"hand over?", "open", "run_loop", "script", "loop ended", "destroy", "drain"}));
}

// A close request goes to the page first. The page closes at once when nothing runs, asks
// the user when work runs, and can keep the window; but a second request, a page that does
// not answer in time and a page that goes meanwhile all close it, so that no page can make
// the window unclosable. Each step: "request" (the user's close; its result follows after a
// colon), "close"/"ask"/"keep" (the page's answer), "timer N" (the N-th timed work comes
// due), "page ends".
TEST(RunWindow, AClosingWindowAsksThePageButNeverStaysUnclosable) {
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        // Whether the steps alone led to quit, before the test ends the loop itself.
        bool ends;
    };
    // Timers are numbered in the order of the requests. In the case with two requests, timer 0
    // belongs to the one already settled by "keep" and must do nothing while the second is open;
    // "ask" then stops timer 1 from closing, since the user may take any time to decide. "close"
    // after "keep" works with no request open.
    const Case cases[] = {
        {"nothing runs: the page closes at once", {"request:kept", "close"}, true},
        {"work runs and the user keeps the window", {"request:kept", "ask", "keep", "timer 0"}, false},
        {"work runs and the user closes", {"request:kept", "ask", "close"}, true},
        {"a page that does not answer in time", {"request:kept", "timer 0"}, true},
        {"a second request while the page is silent", {"request:kept", "request:closes"}, true},
        {"a second request while the user is asked", {"request:kept", "ask", "request:closes"}, true},
        {"a page that goes while asked", {"request:kept", "ask", "page ends"}, true},
        {"the first request's time does not end the next one", {"request:kept", "ask", "keep", "request:kept", "timer 0", "ask", "timer 1"}, false},
        {"after the user kept it, a new request asks anew", {"request:kept", "ask", "keep", "request:kept", "close"}, true},
        {"a page's own close once its work is done", {"request:kept", "ask", "keep", "close"}, true},
        {"a word the lifecycle does not know keeps the request open", {"request:kept", "later", "timer 0"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedBackend backend;
        Answers answers;
        bool ended_in_script = false;
        std::vector<bool> requests;
        backend.script = [&](WindowEvents& events) {
            for (const auto& step : c.steps) {
                // rfind with position 0 tests for a prefix: it can only match at the start of the
                // step.
                if (step.rfind("request:", 0) == 0) {
                    const bool closes = events.close_requested();
                    EXPECT_EQ(closes, step == "request:closes") << step;
                    if (closes) events.closed();  // the backend closes the window itself
                } else if (step.rfind("timer ", 0) == 0) {
                    // Six is the length of "timer ", so "timer 1" gives 1, the second timed work
                    // recorded.
                    const auto n = std::stoul(step.substr(6));
                    ASSERT_LT(n, backend.timers.size()) << step;
                    backend.timers[n]();
                } else if (step == "page ends") {
                    events.page_ended(PageEnd::renderer_exited);
                } else {
                    // Any other step is sent as the page's answer word for word: "ask" becomes
                    // {"answer":"ask"}, and "later" is a word that must be refused.
                    events.call(kCloseAnswerCall, nlohmann::json{{"answer", step}}.dump(),
                                [&](bool ok, const std::string& text) { answers.emplace_back(ok, text); });
                }
            }
            // Read before the test's own quit, which would make every case look ended. No queued
            // work has run yet, so a closing step must ask for quit directly and not through post.
            ended_in_script = backend.quit_asked();
            if (!ended_in_script) backend.quit();  // the test's own end of the loop
        };
        const RunOutcome outcome = run_window(backend, [](PageChannel&) { return CommandHandlers{}; });
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(ended_in_script, c.ends);
        // Each request told the page, and gave it the same short time to answer.
        for (const auto& script : backend.scripts) EXPECT_NE(script.find(kCloseRequestEvent), std::string::npos);
        for (const auto& delay : backend.delays) EXPECT_EQ(delay, kCloseAnswerGrace);
        for (const auto& [ok, text] : answers) {
            // An accepted answer returns JSON null to the page; a refused one names the three
            // words that are allowed.
            if (ok) EXPECT_EQ(text, "null");
            else EXPECT_EQ(text, "answer must be \"close\", \"ask\" or \"keep\"");
        }
    }
}

}  // namespace
