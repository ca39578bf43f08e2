// The program's window with its real page against the real development server, for the
// tests of the page's states and for the tour that takes their pictures: WebKitGTK under
// Xvfb driven through WebKitWebDriver, an account of its own in a scratch folder, and the
// steps a musician takes (sign in, click, wait for a text). The tests of the whole program
// end to end use it too, with their own catalogue and pictures (PageWindowSetup).
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "screen.hpp"
#include "support/dev_server.hpp"
#include "support/test_support.hpp"
#include "webdriver.hpp"

namespace krl::test::page {

using namespace std::chrono_literals;
using krl::test::DevServerProcess;
using krl::test::EnvGuard;
using krl::test::ScratchDir;
using krl::test::Session;
using krl::test::WebDriver;
using krl::test::WebDriverError;
using nlohmann::json;
namespace fs = std::filesystem;

inline constexpr const char* kEmail = "ann@example.com";

inline void keep_shot_to(Session& window, const fs::path& file) {
    // What the page has just drawn reaches the screen a frame or two later: wait for two
    // animation frames and a moment more, so the picture shows the step it is named for.
    window.run_async("const done = arguments[arguments.length - 1];"
                     "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 100)));");
    const auto shot = krl::test::keep_screenshot(file);
    EXPECT_GT(shot.colours, 16) << file << ": nothing of the page is on screen";
}

inline std::string text_of(Session& window, const std::string& css) {
    const json text = window.run("const n = document.querySelector(arguments[0]); return n ? n.textContent : null;",
                                 json::array({css}));
    return text.is_string() ? text.get<std::string>() : "<none>";
}

inline bool shown(Session& window, const std::string& css, std::chrono::milliseconds limit = 30s) {
    return window.wait_until("const n = document.querySelector(" + json(css).dump() +
                                 "); return !!n && !n.hidden && n.getClientRects().length > 0;",
                             limit);
}

// Clicks the element once it is there and enabled. The list is drawn anew after every
// answer, so an element found a moment ago may be gone: find it again then.
inline void click(Session& window, const std::string& css, std::chrono::milliseconds limit = 30s) {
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
inline bool has_text(Session& window, const std::string& css, const std::string& text,
              std::chrono::milliseconds limit = 30s) {
    return window.wait_until("const n = document.querySelector(" + json(css).dump() +
                                 "); return !!n && n.textContent === " + json(text).dump() + ";",
                             limit);
}

inline std::string card(const std::string& id) { return ".card[data-id=\"" + id + "\"]"; }

// What one suite of window tests does its own way.
struct PageWindowSetup {
    // The folder under tests/window/artifacts/ that the steps' pictures go to.
    std::string shots = "page-states";
    // The size of "big-test", the plug-in the server makes up: large enough for the
    // download to report its progress many times, or small enough to be quick.
    std::string big_release_mb = "1";
    // Products the catalogue holds besides the sample catalogue's.
    std::vector<json> more_products;
    // The picture to take once the sign-in code has been sent, or "" for none.
    std::string code_sent_shot;
};

class PageWindow : public ::testing::Test {
protected:
    explicit PageWindow(PageWindowSetup setup = {}) : setup_(std::move(setup)) {}

    void SetUp() override {
        json catalogue = json::parse(krl::test::read_file(fs::path(KRL_SOURCE_DIR) / "devserver/catalogue.json"));
        for (const auto& product : setup_.more_products) catalogue["products"].push_back(product);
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
                                      (scratch_ / "server").string(), "--big-release-mb", setup_.big_release_mb};
        args.insert(args.end(), extra.begin(), extra.end());
        server_ = std::make_unique<DevServerProcess>(args);
        env_.set("KRL_SERVER", server_->url());
    }

    // Keeps a picture of the window as the step `name`, numbered in the order it was taken.
    void keep_shot(Session& window, const std::string& name) {
        keep_shot_to(window, fs::path(KRL_WINDOW_ARTIFACTS) / setup_.shots / (name + ".png"));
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
        if (!setup_.code_sent_shot.empty()) keep_shot(window, setup_.code_sent_shot);
        window.type("#code", code);
        click(window, "#code-form button[type=submit]");
        ASSERT_TRUE(shown(window, "#list .card", 60s)) << text_of(window, "#signin-error");
    }

    fs::path bundle(const std::string& id) { return scratch_ / "vst3/Kavrel Audio" / (id + ".vst3"); }

    std::string installed_plist(const std::string& id) {
        const auto plist = bundle(id) / "Contents/Info.plist";
        return fs::exists(plist) ? krl::test::read_file(plist) : std::string();
    }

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

    PageWindowSetup setup_;
    ScratchDir scratch_;
    EnvGuard env_;
    json catalogue_;
    std::unique_ptr<DevServerProcess> server_;
    std::unique_ptr<WebDriver> driver_;
};

// The page's look at a set of cards at once: for each, "running" (its progress bar),
// "queued" (its place), "done" (not busy, showing the newest version) or "waiting" (anything
// else), with the texts that tell it.
inline json card_states(Session& window, const std::vector<std::string>& ids) {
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
inline std::vector<fs::path> work_folders(const fs::path& tmp) {
    std::vector<fs::path> found;
    static const std::regex name("kavrel-plugins-manager-\\d+-.*");
    for (const auto& entry : fs::directory_iterator(tmp))
        if (std::regex_match(entry.path().filename().string(), name)) found.push_back(entry.path());
    return found;
}

}  // namespace krl::test::page
