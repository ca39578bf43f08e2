// The page's states that only the real window can show: WebKitGTK under Xvfb, driven
// through WebKitWebDriver, against the real development server. A plug-in without a
// picture shows its stand-in and never the engine's broken-picture glyph; an install that
// fails because the server went away keeps its mark on the card through the failed check
// after it, and the list says it is offline. Screenshots go to tests/window/artifacts/page-states/.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "screen.hpp"
#include "support/dev_server.hpp"
#include "support/test_support.hpp"
#include "webdriver.hpp"

namespace {

using namespace std::chrono_literals;
using krl::test::DevServerProcess;
using krl::test::EnvGuard;
using krl::test::ScratchDir;
using krl::test::Session;
using krl::test::WebDriver;
using krl::test::WebDriverError;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kEmail = "ann@example.com";

// The steps' pictures, numbered in the order they were taken.
fs::path shot_file(const std::string& name) { return fs::path(KRL_WINDOW_ARTIFACTS) / "page-states" / (name + ".png"); }

void keep_shot(Session& window, const std::string& name) {
    // What the page has just drawn reaches the screen a frame or two later: wait for two
    // animation frames and a moment more, so the picture shows the step it is named for.
    window.run_async("const done = arguments[arguments.length - 1];"
                     "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 100)));");
    const auto shot = krl::test::keep_screenshot(shot_file(name));
    EXPECT_GT(shot.colours, 16) << name << ": nothing of the page is on screen";
}

std::string text_of(Session& window, const std::string& css) {
    const json text = window.run("const n = document.querySelector(arguments[0]); return n ? n.textContent : null;",
                                 json::array({css}));
    return text.is_string() ? text.get<std::string>() : "<none>";
}

bool shown(Session& window, const std::string& css, std::chrono::milliseconds limit = 30s) {
    return window.wait_until("const n = document.querySelector(" + json(css).dump() +
                                 "); return !!n && !n.hidden && n.getClientRects().length > 0;",
                             limit);
}

// Clicks the element once it is there and enabled. The list is drawn anew after every
// answer, so an element found a moment ago may be gone: find it again then.
void click(Session& window, const std::string& css, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        try {
            // As a user would, bring it to the middle of the window first: the driver's own
            // scrolling leaves an element at the bottom edge, under the footer bar.
            if (window.run("const n = document.querySelector(arguments[0]);"
                           "if (!n || n.disabled) return false;"
                           "n.scrollIntoView({ block: 'center', behavior: 'instant' }); return true;",
                           json::array({css})) == true) {
                window.click(css);
                return;
            }
        } catch (const WebDriverError& e) {
            if (std::chrono::steady_clock::now() >= end) throw;
        }
        if (std::chrono::steady_clock::now() >= end) throw std::runtime_error("nothing to click at " + css);
        std::this_thread::sleep_for(100ms);
    }
}

// Waits until the element holds exactly this text.
bool has_text(Session& window, const std::string& css, const std::string& text,
              std::chrono::milliseconds limit = 30s) {
    return window.wait_until("const n = document.querySelector(" + json(css).dump() +
                                 "); return !!n && n.textContent === " + json(text).dump() + ";",
                             limit);
}

std::string card(const std::string& id) { return ".card[data-id=\"" + id + "\"]"; }

class PageStates : public ::testing::Test {
protected:
    void SetUp() override {
        json catalogue = json::parse(krl::test::read_file(fs::path(KRL_SOURCE_DIR) / "devserver/catalogue.json"));
        catalogue_ = catalogue;
        krl::test::write_file(scratch_ / "catalogue.json", catalogue.dump(2));
        serve();

        for (const char* folder : {"home", "roaming", "vst3", "tmp"}) fs::create_directories(scratch_ / folder);
        env_.unset("XDG_RUNTIME_DIR");  // the update folder goes to the account's place in TMPDIR
        env_.set("HOME", (scratch_ / "home").string())
            .set("APPDATA", (scratch_ / "roaming").string())
            .set("XDG_DATA_HOME", (scratch_ / "home/.local/share").string())
            .set("XDG_CACHE_HOME", (scratch_ / "home/.cache").string())
            .set("KRL_VST3_ROOT", (scratch_ / "vst3").string())
            .set("TMPDIR", (scratch_ / "tmp").string())
            .set("KRL_UPDATE_KEY", krl::test::read_file(fs::path(KRL_SOURCE_DIR) / "devserver/dev-update-key.public"))
            .set("KRL_FAKE_INSTALLER_LOG", (scratch_ / "installer.log").string())
            .unset("KRL_SESSION_FILE")
            .unset("KRL_VST3_DIR")
            .unset("KRL_AU_DIR");
    }

    // (Re)starts the server with these options besides the usual ones. "big-test" is a plug-in
    // added after the page was built: it has no picture.
    void serve(std::vector<std::string> extra = {}) {
        server_.reset();
        std::vector<std::string> args{"--catalogue", (scratch_ / "catalogue.json").string(), "--data",
                                      (scratch_ / "server").string(), "--big-release-mb", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        server_ = std::make_unique<DevServerProcess>(args);
        env_.set("KRL_SERVER", server_->url());
    }

    WebDriver& driver() {
        if (!driver_) driver_ = std::make_unique<WebDriver>(scratch_ / "webdriver.log");
        return *driver_;
    }

    std::unique_ptr<Session> open(const fs::path& program = KRL_WINDOW_PROGRAM) {
        auto window = std::make_unique<Session>(
            driver(), program, std::vector<std::string>{"--automation", "--data-dir", (scratch_ / "web-data").string()});
        window->wait_for_page(60s);
        return window;
    }

    // Signs in through the page with the code the server printed.
    void sign_in(Session& window) {
        ASSERT_TRUE(shown(window, "#email"));
        window.type("#email", kEmail);
        click(window, "#email-form button[type=submit]");
        ASSERT_TRUE(shown(window, "#code")) << text_of(window, "#signin-error");
        EXPECT_EQ(text_of(window, "#signin-hint"),
                  std::string("We sent a code to ") + kEmail + ". It is valid for 10 minutes.");
        ASSERT_TRUE(server_->wait_for_line({std::string("sign-in code for ") + kEmail + ":"}));
        std::string code;
        static const std::regex printed(R"(sign-in code for (\S+): (\d{6}))");
        for (const auto& line : server_->output_lines()) {
            std::smatch match;
            if (std::regex_search(line, match, printed) && match[1] == kEmail) code = match[2];
        }
        ASSERT_EQ(code.size(), 6u);
        window.type("#code", code);
        click(window, "#code-form button[type=submit]");
        ASSERT_TRUE(shown(window, "#list .card", 60s)) << text_of(window, "#signin-error");
    }

    fs::path bundle(const std::string& id) { return scratch_ / "vst3/Kavrel Audio" / (id + ".vst3"); }

    std::string installed_plist(const std::string& id) {
        const auto plist = bundle(id) / "Contents/Info.plist";
        return fs::exists(plist) ? krl::test::read_file(plist) : std::string();
    }

    ScratchDir scratch_;
    EnvGuard env_;
    json catalogue_;
    std::unique_ptr<DevServerProcess> server_;
    std::unique_ptr<WebDriver> driver_;
};

TEST_F(PageStates, APluginWithoutAPictureShowsItsStandIn) {
    auto window = open();
    sign_in(*window);
    // A picture that exists shows once loaded; the one that does not leaves the stand-in.
    ASSERT_TRUE(window->wait_until("const t = document.querySelector('" + card("prism-eq") + " .thumb');"
                                   "return !!t && t.classList.contains('ok');", 30s));
    const json frames = window->run(R"(
        return ['prism-eq', 'big-test'].map((id) => {
          const c = document.querySelector('.card[data-id="' + id + '"]');
          const img = c.querySelector('.thumb');
          const standin = c.querySelector('.standin');
          return [id, standin.textContent, getComputedStyle(standin).visibility, getComputedStyle(img).visibility,
                  img.complete && img.naturalWidth > 0];
        });)");
    EXPECT_EQ(frames, json::parse(R"([["prism-eq", "PE", "hidden", "visible", true], ["big-test", "BT", "visible", "hidden", false]])"))
        << frames.dump();
    window->run("document.querySelector(arguments[0]).scrollIntoView({ block: 'center', behavior: 'instant' });",
                json::array({card("big-test")}));
    keep_shot(*window, "standin");
}

TEST_F(PageStates, AFailureOutlivesTheFailedCheckAfterIt) {
    auto window = open();
    sign_in(*window);
    ASSERT_TRUE(shown(*window, card("tilt-eq") + " .pill[data-act=install]"));
    // The server goes away; the install fails, and so does the check after it.
    server_->stop();
    click(*window, card("tilt-eq") + " .pill[data-act=install]");
    ASSERT_TRUE(shown(*window, card("tilt-eq") + " .failure", 60s)) << text_of(*window, "#toast");
    ASSERT_TRUE(shown(*window, "#offline", 60s));
    // The check after the run has answered (the round button stops) and the mark is still there.
    ASSERT_TRUE(window->wait_until("return !document.getElementById('check-now').classList.contains('turning');", 30s));
    EXPECT_EQ(text_of(*window, card("tilt-eq") + " .action"), "Try again");
    EXPECT_EQ(text_of(*window, card("tilt-eq") + " .failure .why"),
              "Install failed: No connection to the server: check the network and try again");
    EXPECT_TRUE(std::regex_search(text_of(*window, "#offline-text"), std::regex("^Offline — showing the list from \\d\\d:\\d\\d")))
        << text_of(*window, "#offline-text");
    click(*window, card("tilt-eq") + " [data-act=details]");
    ASSERT_TRUE(shown(*window, card("tilt-eq") + " .failure .detail"));
    EXPECT_TRUE(std::regex_search(text_of(*window, card("tilt-eq") + " .failure .detail"), std::regex("^download failed \\(")))
        << text_of(*window, card("tilt-eq") + " .failure .detail");
    keep_shot(*window, "failed-after-failed-check");
}

// The page's look at a set of cards at once: for each, "running" (its progress bar),
// "queued" (its place), "done" (not busy, showing the newest version) or "waiting" (anything
// else), with the texts that tell it.
json card_states(Session& window, const std::vector<std::string>& ids) {
    return window.run(R"(
        return arguments[0].map((id) => {
          const c = document.querySelector('.card[data-id="' + id + '"]');
          if (!c) return { id, state: 'absent' };
          const running = c.querySelector('.pill.working[role=progressbar]');
          const queued = c.querySelector('.pill.queued');
          const ver = c.querySelector('.col.ver').textContent;
          const status = c.querySelector('.status, .failure');
          const state = running ? 'running' : queued ? 'queued' : c.querySelector('[data-act=install]') ? 'waiting' : 'done';
          return { id, state, ver, action: c.querySelector('.action').textContent, status: status ? status.textContent : '' };
        });)",
                      json::array({ids}));
}

// The install's work folders in the temporary folder (where the partial download lives).
std::vector<fs::path> work_folders(const fs::path& tmp) {
    std::vector<fs::path> found;
    static const std::regex name("kavrel-plugins-manager-\\d+-.*");
    for (const auto& entry : fs::directory_iterator(tmp))
        if (std::regex_match(entry.path().filename().string(), name)) found.push_back(entry.path());
    return found;
}

class SlowPageStates : public PageStates {
protected:
    // Older versions put in place with krl, side by side (each takes seconds from the slowed server).
    void install_older(const std::vector<std::pair<std::string, std::string>>& versions) {
        std::vector<std::thread> runs;
        std::vector<krl::test::ProcessResult> results(versions.size());
        for (size_t i = 0; i < versions.size(); ++i)
            runs.emplace_back([&, i] {
                results[i] = krl::test::run_program({krl::test::built_program("krl").string(), "install",
                                                     versions[i].first, "--version", versions[i].second});
            });
        for (auto& run : runs) run.join();
        for (size_t i = 0; i < versions.size(); ++i) {
            ASSERT_EQ(results[i].status, 0) << versions[i].first << ": " << results[i].err;
            ASSERT_NE(installed_plist(versions[i].first).find("<string>" + versions[i].second + "</string>"),
                      std::string::npos);
        }
    }
};

TEST_F(SlowPageStates, UpdateAllShowsEachCardsTurnAndEndsWithOneSummary) {
    serve({"--rate", "8"});  // 8 KiB/s: each of these archives takes two to three seconds
    auto window = open();
    sign_in(*window);
    const std::vector<std::string> ids{"prism-eq", "vise", "echo-chamber"};
    install_older({{"prism-eq", "2.0.3"}, {"vise", "3.0.0"}, {"echo-chamber", "1.8.1"}});
    click(*window, "#check-now");
    ASSERT_TRUE(has_text(*window, "#update-all", "Update all (3)", 30s)) << text_of(*window, "#update-all");
    click(*window, "#update-all");

    // Mid-way there is a moment when one is done, one runs and one waits: each card says which.
    json states;
    const auto until = std::chrono::steady_clock::now() + 60s;
    bool midway = false;
    while (!midway && std::chrono::steady_clock::now() < until) {
        states = card_states(*window, ids);
        std::multiset<std::string> seen;
        for (const auto& card : states) seen.insert(card["state"].get<std::string>());
        midway = seen == std::multiset<std::string>{"done", "running", "queued"};
        if (!midway) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(midway) << states.dump();
    keep_shot(*window, "update-all-midway");
    const std::map<std::string, std::string> newest{{"prism-eq", "v2.1.0"}, {"vise", "v3.0.1"}, {"echo-chamber", "v2.0.0"}};
    for (const auto& card : states) {
        SCOPED_TRACE(card.dump());
        const std::string state = card["state"];
        if (state == "done") {
            EXPECT_EQ(card["ver"], newest.at(card["id"]));
        }
        if (state == "queued") {
            EXPECT_EQ(card["action"], "Queued · 1");
            EXPECT_EQ(card["status"], "Waiting its turn in \"Update all\" Cancel");
        }
        if (state == "running") {
            EXPECT_TRUE(std::regex_search(card["status"].get<std::string>(),
                                          std::regex("^(Starting the download…|\\d+ KB of \\d+ KB)")))
                << card["status"];
        }
    }
    // The end: every card at its newest version, every bundle replaced, and one notice for all.
    ASSERT_TRUE(has_text(*window, "#toast", "3 plug-ins updated", 60s)) << text_of(*window, "#toast");
    for (const auto& card : card_states(*window, ids)) {
        EXPECT_EQ(card["state"], "done") << card.dump();
        EXPECT_EQ(card["ver"], newest.at(card["id"])) << card.dump();
    }
    for (const auto& [id, version] : newest)
        EXPECT_NE(installed_plist(id).find("<string>" + version.substr(1) + "</string>"), std::string::npos) << id;
    keep_shot(*window, "update-all-summary");
}

TEST_F(SlowPageStates, CancelFromTheCardKeepsTheInstalledVersionAndRemovesThePartialDownload) {
    serve({"--rate", "4"});  // 4 KiB/s: the 26 KB update takes over six seconds
    auto window = open();
    sign_in(*window);
    install_older({{"prism-eq", "2.0.3"}});
    click(*window, "#check-now");
    ASSERT_TRUE(shown(*window, card("prism-eq") + " .pill[data-act=install]"));
    click(*window, card("prism-eq") + " .pill[data-act=install]");
    // Some bytes have come and lie in the install's work folder.
    ASSERT_TRUE(window->wait_until("const f = document.querySelector('" + card("prism-eq") +
                                       " .status.run .figures'); return !!f && / KB of 26 KB/.test(f.textContent);",
                                   30s))
        << text_of(*window, card("prism-eq") + " .status");
    ASSERT_FALSE(work_folders(scratch_ / "tmp").empty());
    click(*window, card("prism-eq") + " .status.run [data-act=cancel]");
    ASSERT_TRUE(has_text(*window, "#toast", "Prism EQ: install cancelled", 30s)) << text_of(*window, "#toast");
    EXPECT_EQ(text_of(*window, card("prism-eq") + " .action"), "Update");
    EXPECT_EQ(text_of(*window, card("prism-eq") + " .status"), "Update available: 2.1.0");
    EXPECT_NE(installed_plist("prism-eq").find("<string>2.0.3</string>"), std::string::npos);
    // The work folder goes as the run ends, without waiting for the program's exit.
    for (int i = 0; i < 100 && !work_folders(scratch_ / "tmp").empty(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(work_folders(scratch_ / "tmp").empty()) << work_folders(scratch_ / "tmp").front();
}

TEST_F(SlowPageStates, ClosingTheWindowDuringAnInstallAsksFirst) {
    serve({"--rate", "4"});  // the 1 MiB archive of big-test would take minutes
    auto window = open();
    sign_in(*window);
    click(*window, card("big-test") + " .pill[data-act=install]");
    ASSERT_TRUE(window->wait_until("const f = document.querySelector('" + card("big-test") +
                                       " .status.run .figures'); return !!f && / of /.test(f.textContent);",
                                   30s));
    const auto windows = krl::test::shown_windows();
    ASSERT_EQ(windows.size(), 1u);

    // Asked to close, the window asks; kept, it stays past the time the page has to answer.
    ASSERT_TRUE(krl::test::ask_to_close(windows[0].id));
    ASSERT_TRUE(has_text(*window, "#modal-title", "Plug-ins are still being installed"));
    ASSERT_TRUE(shown(*window, "#modal"));
    keep_shot(*window, "close-question");
    click(*window, "#modal-no");
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(window->programs_ended());
    EXPECT_EQ(krl::test::shown_windows().size(), 1u);
    EXPECT_TRUE(shown(*window, card("big-test") + " .status.run", 1s)) << "keeping the window stopped the install";

    // Asked again, the user closes and cancels: the window goes, and so does the partial download.
    ASSERT_TRUE(krl::test::ask_to_close(windows[0].id));
    ASSERT_TRUE(shown(*window, "#modal"));
    click(*window, "#modal-yes");
    for (int i = 0; i < 200 && !window->programs_ended(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(window->programs_ended());
    EXPECT_FALSE(fs::exists(bundle("big-test")));
    EXPECT_TRUE(work_folders(scratch_ / "tmp").empty()) << work_folders(scratch_ / "tmp").front();
}

}  // namespace
