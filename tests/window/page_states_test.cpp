// The page's states that only the real window can show: WebKitGTK under Xvfb, driven
// through WebKitWebDriver, against the real development server. A plug-in without a
// picture shows its stand-in and never the engine's broken-picture glyph; an install that
// fails because the server went away keeps its mark on the card through the failed check
// after it, and the list says it is offline. Over a slowed server: "Update all" shows each
// card's turn, a cancel leaves the installed version and no partial download, and closing
// the window during an install asks first. Screenshots go to tests/window/artifacts/page-states/.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "page_window.hpp"

namespace {

using namespace krl::test::page;

class PageStates : public PageWindow {};
class SlowPageStates : public PageWindow {};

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
