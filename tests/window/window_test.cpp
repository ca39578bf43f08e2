// The real window under Xvfb, driven through WebKitWebDriver: the page served from inside
// the program, the command bridge, events from workers, the security policy, navigation,
// local storage, the window's size, start-up failure and orderly exit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "manager/account/session.hpp"
#include "screen.hpp"
#include "support/test_support.hpp"
#include "webdriver.hpp"

namespace {

using namespace std::chrono_literals;
using krl::test::ChildProcess;
using krl::test::EnvGuard;
using krl::test::keep_screenshot;
using krl::test::shown_windows;
using krl::test::ScratchDir;
using krl::test::Session;
using krl::test::WebDriver;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kStartPage = "kavrel://app/index.html";
constexpr const char* kServer = "http://127.0.0.1:9/";

// Calls the bridge from the page: {"ok": true, "value": ...} or {"ok": false, "error": ...}.
json invoke(Session& session, const std::string& name, const json& args) {
    return session.run_async(R"(
        const [name, args, done] = arguments;
        window.krlBridge.invoke(name, args).then(
            (value) => done({ ok: true, value }),
            (error) => done({ ok: false, error, type: typeof error }));
    )",
                             json::array({name, args}));
}

// The sizes of the icon images the window offers to the desktop, as "WxH".
std::vector<std::string> window_icon_sizes(const std::string& id) {
    auto property = krl::test::run_program({"xprop", "-id", id, "-notype", "_NET_WM_ICON"});
    static const std::regex icon(R"re(Icon \((\d+) x (\d+)\))re");
    std::vector<std::string> sizes;
    for (std::sregex_iterator it(property.out.begin(), property.out.end(), icon), end; it != end; ++it)
        sizes.push_back((*it)[1].str() + "x" + (*it)[2].str());
    return sizes;
}

// The WebKit web process that `program` started (its child), if there is one.
std::optional<pid_t> web_process_of(pid_t program) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line) || line.find("(WebKitWebProces)") == std::string::npos) continue;
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string state;
        pid_t parent = 0;
        fields >> state >> parent;
        if (parent == program && state != "Z") return pid_t(std::stol(name));
    }
    return std::nullopt;
}

std::vector<std::string> shown_sizes() {
    std::vector<std::string> sizes;
    for (const auto& window : shown_windows()) sizes.push_back(window.size);
    return sizes;
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("APPDATA", (scratch_ / "roaming").string())
            .set("XDG_DATA_HOME", (scratch_ / "data").string())
            .set("KRL_SERVER", kServer)
            .unset("KRL_SESSION_FILE");
    }

    // The driver inherits the environment as it is now, and hands it to the window.
    WebDriver& driver() {
        if (!driver_) driver_ = std::make_unique<WebDriver>(scratch_ / "webdriver.log");
        return *driver_;
    }

    // The program file copied into an empty folder: nothing lies beside it.
    fs::path alone(const fs::path& program) {
        const auto folder = scratch_ / "alone";
        fs::create_directories(folder);
        const auto copy = folder / program.filename();
        fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
        return copy;
    }

    std::unique_ptr<Session> open(const fs::path& program, const std::string& data = "web-data") {
        return std::make_unique<Session>(
            driver(), program, std::vector<std::string>{"--automation", "--data-dir", (scratch_ / data).string()});
    }

    ScratchDir scratch_;
    EnvGuard env_;
    std::unique_ptr<WebDriver> driver_;
};

TEST_F(WindowTest, PageScriptsStylesAndPicturesComeFromInsideTheProgram) {
    auto window = open(alone(KRL_TEST_SHELL));
    EXPECT_EQ(window->wait_for_page(), kStartPage);
    EXPECT_EQ(window->run("return document.title;"), "Window test page");
    EXPECT_EQ(window->run("return window.pageScriptRan === true;"), true);
    EXPECT_EQ(window->run("return getComputedStyle(document.body).backgroundColor;"), "rgb(24, 27, 32)");
    // Inline style attributes and pictures given as data addresses are allowed.
    EXPECT_EQ(window->run("return document.getElementById('styled').offsetWidth;"), 123);
    const json pictures = window->run("return window.pictures;");
    EXPECT_EQ(pictures["thumb"]["width"], 4);
    EXPECT_EQ(pictures["inline-picture"]["width"], 3);
    EXPECT_EQ(pictures["missing"]["width"], 0);  // answered with the page's mark-up

    const auto shot = keep_screenshot(fs::path(KRL_WINDOW_ARTIFACTS) / "test-page.png");
    EXPECT_EQ(shot.size, "900x820");
    EXPECT_GT(shot.colours, 16) << "nothing of the page is on screen";
}

TEST_F(WindowTest, EachFileCarriesItsTypeAndThePolicyAndMissingPathsFallBack) {
    auto window = open(KRL_TEST_SHELL);
    window->wait_for_page();
    const json answers = window->run_async(R"(
        const done = arguments[arguments.length - 1];
        const paths = ["style.css", "page.js", "thumbs/dot.png", "extra", "sub/", "thumbs/missing.jpg"];
        Promise.all(paths.map(async (path) => {
          const response = await fetch(path);
          const text = await response.text();
          return { path, status: response.status, type: response.headers.get("Content-Type"),
                   policy: response.headers.get("Content-Security-Policy"), text: text.slice(0, 400) };
        })).then(done, (error) => done(String(error)));
    )");
    ASSERT_TRUE(answers.is_array()) << answers.dump();
    const std::string policy = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";
    struct Expected {
        const char* type;
        const char* text;
    };
    const Expected expected[] = {
        {"text/css; charset=utf-8", "background: rgb(24, 27, 32)"},
        {"text/javascript; charset=utf-8", "window.pageScriptRan = true"},
        {"image/png", "PNG"},
        {"text/html; charset=utf-8", "extra page"},
        {"text/html; charset=utf-8", "sub folder page"},
        {"text/html; charset=utf-8", "<title>Window test page</title>"},
    };
    ASSERT_EQ(answers.size(), std::size(expected));
    for (size_t i = 0; i < answers.size(); ++i) {
        const auto& answer = answers[i];
        SCOPED_TRACE(answer["path"].get<std::string>());
        EXPECT_EQ(answer["status"], 200);
        EXPECT_EQ(answer["type"], expected[i].type);
        EXPECT_EQ(answer["policy"], policy);
        EXPECT_NE(answer["text"].get<std::string>().find(expected[i].text), std::string::npos) << answer["text"];
    }
}

TEST_F(WindowTest, BridgeAnswersThroughTheCommandTable) {
    auto window = open(KRL_TEST_SHELL);
    window->wait_for_page();

    const json state = invoke(*window, "state", json::object());
    ASSERT_EQ(state["ok"], true) << state.dump();
    EXPECT_EQ(state["value"]["signed_in"], false);
    EXPECT_EQ(state["value"]["email"], nullptr);
    EXPECT_EQ(state["value"]["version"], "0.4.10");
    EXPECT_EQ(state["value"]["platform"], "linux");
    EXPECT_EQ(state["value"]["server"], kServer);
    EXPECT_FALSE(state["value"]["computer"].get<std::string>().empty());

    // Refusals reach the page as the plain error text.
    const json unknown = invoke(*window, "format_disk", json::object());
    EXPECT_EQ(unknown, json({{"ok", false}, {"error", "unknown command \"format_disk\""}, {"type", "string"}}));
    const json missing = invoke(*window, "sign_in", {{"email", "someone@example.com"}});
    EXPECT_EQ(missing["ok"], false);
    EXPECT_EQ(missing["error"], "invalid arguments for command sign_in: missing code");
    const json not_an_object = invoke(*window, "state", json::array({1}));
    EXPECT_EQ(not_an_object["ok"], false);
    EXPECT_EQ(not_an_object["type"], "string");

    // The page cannot replace or extend the bridge.
    const json bridge = window->run(R"(
        window.krlBridge = null;
        try { window.krlBridge.invoke = () => 1; } catch (e) {}
        return { frozen: Object.isFrozen(window.krlBridge), keys: Object.keys(window.krlBridge),
                 invoke: typeof window.krlBridge.invoke, listen: typeof window.krlBridge.listen };
    )");
    EXPECT_EQ(bridge, json({{"frozen", true}, {"keys", {"invoke", "listen"}}, {"invoke", "function"},
                            {"listen", "function"}}));
}

TEST_F(WindowTest, EventsSentFromAWorkerReachTheirListenersOnly) {
    auto window = open(KRL_TEST_SHELL);
    window->wait_for_page();
    const json payloads = json::array({
        {{"product", "delay"}, {"done", 4096}, {"total", 16384}},
        {{"product", "delay"}, {"done", 16384}, {"total", 16384}},
        {{"text", "</script><b>\u2028'\"\\ ünïcode ✓"}, {"nested", {{"list", {1, 2.5, nullptr, true}}}}},
    });
    window->run(R"(
        window.got = []; window.other = [];
        window.krlBridge.listen("install-progress", (payload) => window.got.push(payload));
        window.krlBridge.listen("app-update-progress", (payload) => window.other.push(payload));
    )");
    const json sent = invoke(*window, "test_emit", {{"event", "install-progress"}, {"payloads", payloads}});
    ASSERT_EQ(sent, json({{"ok", true}, {"value", 3}}));
    ASSERT_TRUE(window->wait_until("return window.got.length >= 3;"));
    EXPECT_EQ(window->run("return window.got;"), payloads);
    EXPECT_EQ(window->run("return window.other;"), json::array());
}

TEST_F(WindowTest, ScriptsFromOtherOriginsAndInlineScriptsAreRefused) {
    krl::test::LoopbackServer elsewhere;
    std::atomic<int> requests{0};
    elsewhere.server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.set_content("window.foreignRan = true;", "text/javascript");
    });
    elsewhere.start();

    auto window = open(KRL_TEST_SHELL);
    window->wait_for_page();
    EXPECT_EQ(window->run("return window.inlineScriptRan === undefined;"), true);
    EXPECT_EQ(window->run("return window.violations.some((v) => v.blocked === 'inline');"), true);

    const json outcome = window->run_async(R"(
        const [base, done] = arguments;
        const load = (tag, url) => new Promise((resolve) => {
          const element = document.createElement(tag);
          element.onload = () => resolve("loaded");
          element.onerror = () => resolve("refused");
          element.src = url;
          document.body.append(element);
        });
        Promise.all([
          load("script", base + "/foreign.js"),
          load("img", base + "/picture.png"),
          fetch(base + "/data.json").then(() => "loaded", () => "refused"),
        ]).then((results) => done({ results, foreignRan: window.foreignRan === true }));
    )",
                                             json::array({elsewhere.url()}));
    EXPECT_EQ(outcome, json({{"results", {"refused", "refused", "refused"}}, {"foreignRan", false}}));
    EXPECT_EQ(requests.load(), 0);
}

TEST_F(WindowTest, NavigationElsewhereIsRefusedAndAFollowedLinkOpensInTheBrowser) {
    // A stand-in for the desktop's opener, first on PATH, that notes what it was given, and
    // any GL setting the window made for its own start-up (the browser must not inherit it).
    const auto opened = scratch_ / "opened.txt";
    const auto inherited = scratch_ / "inherited.txt";
    krl::test::write_file(scratch_ / "bin" / "xdg-open",
                          "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened.string() +
                              "'\nenv | grep -E '^(GDK_GL|__EGL_VENDOR_LIBRARY_FILENAMES)=' >> '" + inherited.string() +
                              "'\n");
    fs::permissions(scratch_ / "bin" / "xdg-open", fs::perms::owner_all);
    env_.set("PATH", (scratch_ / "bin").string() + ":" + std::getenv("PATH"));

    krl::test::LoopbackServer elsewhere;
    std::atomic<int> requests{0};
    elsewhere.server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.set_content("<p>elsewhere</p>", "text/html");
    });
    elsewhere.start();

    auto window = open(KRL_TEST_SHELL);
    window->wait_for_page();

    // A script cannot take the window elsewhere, and nothing is opened for it.
    window->run("location.href = arguments[0] + '/by-script'; return true;", json::array({elsewhere.url()}));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(window->url(), kStartPage);
    EXPECT_EQ(window->run("return window.pageScriptRan === true;"), true);  // the same document

    // Links the user follows go to the browser, the window stays where it is.
    window->run(R"(
        const [base] = arguments;
        for (const [id, target] of [["away", ""], ["away-new", "_blank"]]) {
          const link = document.createElement("a");
          link.id = id; link.href = base + "/" + id + "?lang=ru&x=1"; link.textContent = id;
          if (target) link.target = target;
          link.style.display = "block";
          document.body.prepend(link);
        }
    )",
                json::array({elsewhere.url()}));
    window->click("#away");
    window->click("#away-new");
    // The two openers run side by side: their lines may come in either order.
    const std::multiset<std::string> expected = {elsewhere.url() + "/away?lang=ru&x=1",
                                                 elsewhere.url() + "/away-new?lang=ru&x=1"};
    std::multiset<std::string> lines;
    for (int i = 0; i < 100 && lines.size() < expected.size(); ++i) {
        std::this_thread::sleep_for(50ms);
        lines.clear();
        std::ifstream in(opened);
        for (std::string line; std::getline(in, line);) lines.insert(line);
    }
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(krl::test::read_file(inherited), "");
    EXPECT_EQ(window->url(), kStartPage);
    EXPECT_EQ(requests.load(), 0);
}

TEST_F(WindowTest, LocalStorageSurvivesARestartAndStaysInItsDataFolder) {
    {
        auto first = open(KRL_TEST_SHELL, "kept");
        first->wait_for_page();
        first->run("localStorage.setItem('krl-lang', 'ru');");
        first->close_window();
    }
    {
        auto again = open(KRL_TEST_SHELL, "kept");
        again->wait_for_page();
        EXPECT_EQ(again->run("return localStorage.getItem('krl-lang');"), "ru");
    }
    {
        auto other = open(KRL_TEST_SHELL, "other");
        other->wait_for_page();
        EXPECT_EQ(other->run("return localStorage.getItem('krl-lang');"), nullptr);
    }
}

TEST_F(WindowTest, WindowOpensAt900By820AndCannotBeMadeSmallerThan560By480) {
    auto window = open(KRL_TEST_SHELL);
    window->wait_for_page();
    EXPECT_EQ(window->run("return [window.innerWidth, window.innerHeight];"), json({900, 820}));
    // One shown window, titled with the program's name whatever the page's title says,
    // and carrying the program's icon.
    const auto shown = shown_windows();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].size, "900x820");
    const auto icons = window_icon_sizes(shown[0].id);
    for (const char* size : {"16x16", "32x32", "48x48"})
        EXPECT_NE(std::find(icons.begin(), icons.end(), size), icons.end()) << size;

    window->set_window_rect(300, 200);
    EXPECT_TRUE(window->wait_until("return window.innerWidth === 560 && window.innerHeight === 480;"))
        << window->run("return [window.innerWidth, window.innerHeight];");
    window->set_window_rect(1200, 1000);
    EXPECT_TRUE(window->wait_until("return window.innerWidth === 1200 && window.innerHeight === 1000;"))
        << window->run("return [window.innerWidth, window.innerHeight];");
}

TEST_F(WindowTest, SizesAreLogicalPixelsOnAHighResolutionDisplay) {
    env_.set("GDK_SCALE", "2");
    auto window = open(KRL_TEST_SHELL);
    window->wait_for_page();
    EXPECT_EQ(window->run("return [window.innerWidth, window.innerHeight, window.devicePixelRatio];"),
              json({900, 820, 2}));
    EXPECT_EQ(shown_sizes(), std::vector<std::string>{"1800x1640"});  // device pixels
    window->set_window_rect(300, 200);
    EXPECT_TRUE(window->wait_until("return window.innerWidth === 560 && window.innerHeight === 480;"))
        << window->run("return [window.innerWidth, window.innerHeight];");
}

TEST_F(WindowTest, EndsInOrderWithStatusZeroWhenACommandAsks) {
    {
        auto window = open(KRL_TEST_SHELL, "ending");
        window->wait_for_page();
        window->run("localStorage.setItem('end-on-start', 'yes');");
        window->close_window();
    }
    // Started by hand this time, so that its exit status can be read.
    ChildProcess program({KRL_TEST_SHELL, "--data-dir", (scratch_ / "ending").string()}, scratch_ / "program.log");
    EXPECT_EQ(program.wait(30s), std::optional<int>(0)) << krl::test::read_file(scratch_ / "program.log");
}

TEST_F(WindowTest, ClosingWaitsForARunningCommandAndLeavesItsLateAnswerUndelivered) {
    const auto started = scratch_ / "started", finished = scratch_ / "finished";
    {
        auto window = open(KRL_TEST_SHELL, "slow");
        window->wait_for_page();
        window->run("localStorage.setItem('slow-on-start', JSON.stringify(arguments[0]));",
                    json::array({json{{"started", started.string()}, {"finished", finished.string()}, {"ms", 1500}}}));
        window->close_window();
    }
    ChildProcess program({KRL_TEST_SHELL, "--data-dir", (scratch_ / "slow").string()}, scratch_ / "program.log");
    for (int i = 0; i < 400 && !fs::exists(started); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(started));
    // The window closes while the command works; its answer and event come after the view.
    kill(program.pid(), SIGTERM);
    EXPECT_EQ(program.wait(30s), std::optional<int>(0)) << krl::test::read_file(scratch_ / "program.log");
    EXPECT_TRUE(fs::exists(finished)) << "the program ended before its worker";
}

TEST_F(WindowTest, PageComesBackAfterItsWebProcessCrashes) {
    const auto mark = scratch_ / "page-started";
    {
        auto window = open(KRL_TEST_SHELL, "crash");
        window->wait_for_page();
        window->run("localStorage.setItem('mark-every-start', arguments[0]);", json::array({mark.string()}));
        window->close_window();
    }
    ChildProcess program({KRL_TEST_SHELL, "--data-dir", (scratch_ / "crash").string()}, scratch_ / "program.log");
    const auto wait_for_mark = [&] {
        for (int i = 0; i < 600 && !fs::exists(mark); ++i) std::this_thread::sleep_for(50ms);
        return fs::exists(mark);
    };
    ASSERT_TRUE(wait_for_mark());
    fs::remove(mark);

    // The program's web process (its child) dies; the page loads again in a new one.
    const std::optional<pid_t> web_process = web_process_of(program.pid());
    ASSERT_TRUE(web_process.has_value());
    kill(*web_process, SIGKILL);
    EXPECT_TRUE(wait_for_mark()) << "the page did not come back";
    EXPECT_FALSE(program.wait(0ms).has_value());
    kill(program.pid(), SIGTERM);
    EXPECT_EQ(program.wait(30s), std::optional<int>(0)) << krl::test::read_file(scratch_ / "program.log");
}

// The X windows on the screen from the top down (without a window manager, the root's
// children are the programs' own windows).
std::vector<std::string> stacking_from_the_top() {
    const auto tree = krl::test::run_program({"xwininfo", "-root", "-children"});
    static const std::regex child(R"re(^\s+(0x[0-9a-f]+) )re");
    std::vector<std::string> ids;
    std::istringstream lines(tree.out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, child)) ids.push_back(match[1].str());
    }
    return ids;
}

std::ptrdiff_t place_of(const std::vector<std::string>& stack, const std::string& id) {
    const auto it = std::find(stack.begin(), stack.end(), id);
    return it == stack.end() ? -1 : it - stack.begin();
}

// One window per desktop session: a second launch brings the running window forward over
// what covered it and ends at once with status 0, whatever it was given; the first copy
// goes on and ends in order. (The tests' session bus is their own, see xvfb.cpp.)
TEST_F(WindowTest, ASecondLaunchBringsTheRunningWindowForwardInsteadOfOpeningAnother) {
    ChildProcess first({KRL_TEST_SHELL, "--data-dir", (scratch_ / "first").string()}, scratch_ / "first.log");
    for (int i = 0; i < 400 && shown_windows().empty(); ++i) std::this_thread::sleep_for(50ms);
    const auto shown = shown_windows();
    ASSERT_EQ(shown.size(), 1u);
    const std::string window = shown[0].id;

    // Each launch finds another program's window over the running one; the first asks for
    // nothing, the second for a data folder of its own.
    const std::vector<std::vector<std::string>> launches = {
        {KRL_TEST_SHELL}, {KRL_TEST_SHELL, "--data-dir", (scratch_ / "second").string()}};
    for (const auto& arguments : launches) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        ChildProcess cover({"xmessage", "-geometry", "600x500" + shown[0].position, "covering the window"},
                           scratch_ / "cover.log");
        std::string covering;
        for (int i = 0; i < 200 && covering.empty(); ++i) {
            std::this_thread::sleep_for(50ms);
            const auto stack = stacking_from_the_top();
            if (!stack.empty() && stack.front() != window && place_of(stack, window) > 0) covering = stack.front();
        }
        ASSERT_FALSE(covering.empty()) << "nothing came over the window";

        ChildProcess second(arguments, scratch_ / "second.log");
        EXPECT_EQ(second.wait(20s), std::optional<int>(0)) << krl::test::read_file(scratch_ / "second.log");
        EXPECT_EQ(krl::test::read_file(scratch_ / "second.log"), "");
        bool forward = false;
        for (int i = 0; i < 100 && !forward; ++i) {
            const auto stack = stacking_from_the_top();
            forward = place_of(stack, window) >= 0 && place_of(stack, window) < place_of(stack, covering);
            if (!forward) std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(forward) << "the running window stayed under the other one";
        EXPECT_EQ(shown_sizes(), std::vector<std::string>{"900x820"});
        EXPECT_FALSE(fs::exists(scratch_ / "second")) << "the second launch made its data folder";
    }

    EXPECT_FALSE(first.wait(0ms).has_value());
    kill(first.pid(), SIGTERM);
    EXPECT_EQ(first.wait(20s), std::optional<int>(0)) << krl::test::read_file(scratch_ / "first.log");
}

TEST(WindowStart, FailureIsReportedOnStandardErrorOnly) {
    const std::string program = KRL_WINDOW_PROGRAM;
    ScratchDir scratch;
    const auto occupied = scratch / "occupied";
    krl::test::write_file(occupied, "a file where the data folder would go");
    struct Case {
        std::vector<std::string> argv;
        std::string message;
    };
    const Case cases[] = {
        {{"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", program},
         "Kavrel Plugins Manager could not start: there is no display to open the window on\n"},
        {{"env", "-u", "WAYLAND_DISPLAY", "DISPLAY=:31999", program},
         "Kavrel Plugins Manager could not start: cannot open display :31999\n"},
        {{program, "--no-such-switch"}, "Kavrel Plugins Manager could not start: unknown option \"--no-such-switch\"\n"},
        {{program, "--data-dir", occupied.string()},
         "Kavrel Plugins Manager could not start: cannot create the folder " + occupied.string() +
             ": File exists (os error 17)\n"},
    };
    for (const auto& c : cases) {
        auto result = krl::test::run_program(c.argv);
        EXPECT_EQ(result.status, 1) << c.message;
        EXPECT_EQ(result.err, c.message);
        EXPECT_EQ(result.out, "");
    }
}

#if KRL_HAS_PAGE
// The page asks for the manager's newest release as it starts; the server never answers.
// Closing the window (a polite kill is handled the same way) ends the program within two
// seconds all the same, not when the request gives up after its 30 seconds.
TEST_F(WindowTest, ClosingEndsPromptlyWhileACommandWaitsOnASilentServer) {
    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false, released = false;
    krl::test::LoopbackServer server;
    server.server().Get("/v1/app", [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(mutex);
        asked = true;
        changed.notify_all();
        changed.wait_for(lock, 60s, [&] { return released; });
        res.status = 503;
    });
    server.start();
    // Lets the silent answer go before the server stops, however the test ends.
    struct Release {
        std::mutex& mutex;
        std::condition_variable& changed;
        bool& released;
        ~Release() {
            std::lock_guard lock(mutex);
            released = true;
            changed.notify_all();
        }
    } release{mutex, changed, released};
    env_.set("KRL_SERVER", server.url());
    ChildProcess program({KRL_WINDOW_PROGRAM, "--data-dir", (scratch_ / "silent").string()}, scratch_ / "program.log");
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 120s, [&] { return asked; })) << "the page never asked for a release";
    }
    const auto closing = std::chrono::steady_clock::now();
    kill(program.pid(), SIGTERM);
    const auto status = program.wait(40s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closing);
    EXPECT_EQ(status, std::optional<int>(0)) << krl::test::read_file(scratch_ / "program.log");
    EXPECT_LT(took, 2000ms) << "the program took " << took.count() << " ms to end";
    std::cout << "ended " << took.count() << " ms after SIGTERM\n";
}

// How many pixels of two screenshots differ beyond a small tolerance of colour.
long differing_pixels(const fs::path& one, const fs::path& other) {
    const auto result = krl::test::run_program({"compare", "-metric", "AE", "-fuzz", "8%", one.string(),
                                                other.string(), "null:"});
    try {
        return std::stol(result.err);
    } catch (const std::exception&) {
        return -1;  // pictures of different sizes, or no picture
    }
}

// The real window, signed in, shows the list while the page's first release check waits
// on a server that does not answer yet. Its web process is killed: the page comes back in
// a new one, checks the list again and shows it as before, while the old page's call
// still runs; that call's late answer harms nothing, and the program ends in order.
// (WebKitWebDriver ends its session when the page crashes, so the program is watched
// from the server's side and the screen.)
TEST_F(WindowTest, RealWindowComesBackWithTheListAfterItsWebProcessIsKilled) {
    std::mutex mutex;
    std::condition_variable changed;
    int release_checks = 0, list_checks = 0;
    bool released = false;
    krl::test::LoopbackServer server;
    server.server().Get("/v1/app", [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(mutex);
        const bool first = ++release_checks == 1;
        changed.notify_all();
        if (first) changed.wait_for(lock, 60s, [&] { return released; });
        res.set_content(R"({"releases":[]})", "application/json");
    });
    server.server().Get("/v1/products", [&](const httplib::Request&, httplib::Response& res) {
        {
            std::lock_guard lock(mutex);
            ++list_checks;
            changed.notify_all();
        }
        res.set_content(R"({"products":[{"id":"vise","name":"Vise","category":"Dynamics","description":"Bus compressor",)"
                        R"("releases":[{"version":"1.0.0","platform":"linux","url":"http://127.0.0.1:1/v.zip",)"
                        R"("sha256":"AB","size":10}]}]})",
                        "application/json");
    });
    server.start();
    struct Release {
        std::mutex& mutex;
        std::condition_variable& changed;
        bool& released;
        void now() {
            std::lock_guard lock(mutex);
            released = true;
            changed.notify_all();
        }
        ~Release() { now(); }
    } release{mutex, changed, released};
    const auto wait_for = [&](auto done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 90s, done);
    };
    env_.set("KRL_SERVER", server.url())
        .set("KRL_SESSION_FILE", (scratch_ / "session.json").string())
        .set("KRL_VST3_ROOT", (scratch_ / "vst3").string());
    krl::save_session({server.url(), "ann@example.com", "token-1"});

    ChildProcess program({KRL_WINDOW_PROGRAM, "--data-dir", (scratch_ / "web-data").string()}, scratch_ / "program.log");
    // The page checks for a release as it starts and after each check of the list: the
    // first of those is still waiting for its answer.
    ASSERT_TRUE(wait_for([&] { return list_checks == 1 && release_checks >= 2; }));
    // The list as drawn, once two pictures in a row agree.
    const auto before = scratch_ / "before.png", now = scratch_ / "now.png";
    const auto settled = [&](const fs::path& reference, bool same_file) {
        for (int i = 0; i < 60; ++i) {
            std::this_thread::sleep_for(250ms);
            const auto shot = keep_screenshot(now);
            if (shot.colours <= 16) continue;
            if (!same_file || fs::exists(reference)) {
                const long differ = differing_pixels(reference, now);
                if (differ >= 0 && differ < 900 * 820 / 100) return true;
            }
            if (same_file) fs::copy_file(now, reference, fs::copy_options::overwrite_existing);
        }
        return false;
    };
    ASSERT_TRUE(settled(before, true)) << "the list never settled on screen";

    const std::optional<pid_t> web_process = web_process_of(program.pid());
    ASSERT_TRUE(web_process.has_value());
    kill(*web_process, SIGKILL);

    // A new page starts: it checks the list (and for a release) again and draws the list
    // as it was.
    EXPECT_TRUE(wait_for([&] { return list_checks == 2 && release_checks >= 4; })) << "the page did not start again";
    EXPECT_TRUE(settled(before, false)) << "the list did not come back: compare " << before << " with " << now;
    fs::copy_file(now, fs::path(KRL_WINDOW_ARTIFACTS) / "after-web-process-killed.png",
                  fs::copy_options::overwrite_existing);

    // The old page's call answers now, into no page; the window goes on and ends in order.
    release.now();
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(program.wait(0ms).has_value());
    EXPECT_LT(differing_pixels(before, now), 900 * 820 / 100);
    kill(program.pid(), SIGTERM);
    EXPECT_EQ(program.wait(30s), std::optional<int>(0)) << krl::test::read_file(scratch_ / "program.log");
}

TEST_F(WindowTest, RealProgramShowsTheRealPageAndAnswersState) {
    auto window = open(alone(KRL_WINDOW_PROGRAM));
    EXPECT_EQ(window->wait_for_page(), kStartPage);
    EXPECT_EQ(window->run("return document.title;"), "Kavrel Plugins Manager");
    // Inside the window the page uses the bridge, not its browser substitute.
    EXPECT_EQ(window->run("return typeof window.krlBridge.invoke;"), "function");
    EXPECT_EQ(window->run("return typeof window.krlMock;"), "undefined");
    const json state = invoke(*window, "state", json::object());
    ASSERT_EQ(state["ok"], true) << state.dump();
    EXPECT_EQ(state["value"]["version"], "0.4.10");
    // The page shows the state in its footer once it has asked for it, then the sign-in card.
    EXPECT_TRUE(window->wait_until("const v = document.getElementById('version');"
                                   "return !!v && v.textContent.includes('0.4.10');"));
    EXPECT_TRUE(window->wait_until("return document.getElementById('signin').hidden === false;"));
    const auto shot = keep_screenshot(fs::path(KRL_WINDOW_ARTIFACTS) / "real-window.png");
    EXPECT_EQ(shot.size, "900x820");
    EXPECT_GT(shot.colours, 16) << "nothing of the page is on screen";
}
#endif

}  // namespace
