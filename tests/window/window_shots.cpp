// The pictures of the page's states in the real window, to be looked at: each state in
// English and Russian, 560 and 1280 pixels wide, taken from WebKitGTK under Xvfb against the
// development server. Run by hand, not by ctest:
//
//     build/tests/window/window_shots [--gtest_filter=Tour.Offline*]
//
// The pictures go to $KRL_SHOTS_DIR (default /tmp/shots-window), named STATE-LANG-WIDTH.png.
// Each step also checks that the state it pictures is the one showing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "page_window.hpp"

namespace {

using namespace krl::test::page;

fs::path shots_folder() {
    const char* set = std::getenv("KRL_SHOTS_DIR");
    return set && *set ? fs::path(set) : fs::path("/tmp/shots-window");
}

bool modal_open(Session& window) { return window.run("return !document.getElementById('modal').hidden;") == true; }

class Tour : public PageWindow {
protected:
    // The window at this width (its height stays 900) and in this language, with the element
    // (when given) brought to the middle.
    void look(Session& window, const std::string& lang, int width, const std::string& css) {
        window.set_window_rect(width, 900);
        // The pointer goes to the brand mark, which has no tooltip: left on the last control
        // clicked, it would show that control's tooltip in the picture.
        if (window.run("return !!document.querySelector('.brand');") == true && !modal_open(window))
            window.click(".brand");
        ASSERT_TRUE(window.wait_until("return window.innerWidth === " + std::to_string(width) + ";"))
            << window.run("return window.innerWidth;");
        if (window.run("return document.documentElement.lang;") != lang) {
            ASSERT_FALSE(modal_open(window)) << "the language cannot change under a dialog";
            click(window, "#lang");
        }
        ASSERT_TRUE(window.wait_until("return document.documentElement.lang === '" + lang + "';"));
        // A good notice (the answer to a check by hand) goes by itself after a few seconds and
        // would cover the list in every picture: it is waited out.
        ASSERT_TRUE(window.wait_until("const t = document.getElementById('toast');"
                                      "return t.hidden || t.classList.contains('bad');",
                                      10s));
        if (!css.empty())
            window.run("const n = document.querySelector(arguments[0]);"
                       "if (n) n.scrollIntoView({ block: 'center', behavior: 'instant' });",
                       json::array({css}));
        else
            window.run("document.querySelector('main').scrollTo({ top: 0, behavior: 'instant' });");
    }

    // One picture per language and width.
    void pictures(Session& window, const std::string& state, const std::string& css = "") {
        for (const char* lang : {"en", "ru"}) {
            for (int width : {1280, 560}) {
                look(window, lang, width, css);
                keep_shot_to(window, shots_folder() / (state + "-" + lang + "-" + std::to_string(width) + ".png"));
            }
        }
        look(window, "en", 1280, css);
    }

    // The same for a dialog, which holds the rest of the page (the language switch among it):
    // it is opened in each language and dismissed again with `dismiss`.
    void dialog_pictures(Session& window, const std::string& state, const std::function<void()>& open_it,
                         const std::string& dismiss) {
        for (const char* lang : {"en", "ru"}) {
            look(window, lang, 1280, "");
            open_it();
            ASSERT_TRUE(shown(window, "#modal"));
            for (int width : {1280, 560}) {
                look(window, lang, width, "");
                keep_shot_to(window, shots_folder() / (state + "-" + lang + "-" + std::to_string(width) + ".png"));
            }
            click(window, dismiss);
            ASSERT_TRUE(window.wait_until("return document.getElementById('modal').hidden;"));
        }
    }
};

TEST_F(Tour, UpdateAllMidway) {
    serve({"--rate", "2"});  // 2 KiB/s: the update that runs takes about nine seconds
    auto window = open();
    window->set_window_rect(1280, 900);
    sign_in(*window);
    const std::vector<std::string> ids{"prism-eq", "vise", "echo-chamber"};
    install_older({{"prism-eq", "2.0.3"}, {"vise", "3.0.0"}, {"echo-chamber", "1.8.1"}});
    click(*window, "#check-now");
    ASSERT_TRUE(has_text(*window, "#update-all", "Update all (3)", 30s));
    click(*window, "[data-f=installed]");  // the three cards together
    click(*window, "#update-all");
    std::string running;
    for (int i = 0; i < 1200 && running.empty(); ++i) {
        std::multiset<std::string> seen;
        std::string now;
        for (const auto& c : card_states(*window, ids)) {
            seen.insert(c["state"].get<std::string>());
            if (c["state"] == "running") now = c["id"];
        }
        if (seen == std::multiset<std::string>{"done", "running", "queued"}) running = now;
        else std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(running.empty());
    pictures(*window, "update-all-midway", card(running));
    EXPECT_EQ(card_states(*window, {running})[0]["state"], "running") << "the pictures outlasted the run";
}

TEST_F(Tour, FailedCardOfflineAndDetails) {
    auto window = open();
    sign_in(*window);
    ASSERT_TRUE(shown(*window, card("tilt-eq") + " .pill[data-act=install]"));
    server_->stop();
    click(*window, card("tilt-eq") + " .pill[data-act=install]");
    ASSERT_TRUE(shown(*window, card("tilt-eq") + " .failure", 60s));
    ASSERT_TRUE(shown(*window, "#offline", 60s));
    ASSERT_TRUE(window->wait_until("return !document.getElementById('check-now').classList.contains('turning');", 30s));
    // The notice of the failed check would stand over the cards in every picture.
    window->run("const c = document.querySelector('#toast [data-toast=close]'); if (c) c.click();");
    pictures(*window, "failed-after-failed-check", card("tilt-eq"));
    pictures(*window, "offline");
    click(*window, card("tilt-eq") + " [data-act=details]");
    ASSERT_TRUE(shown(*window, card("tilt-eq") + " .failure .detail"));
    pictures(*window, "error-details", card("tilt-eq"));
}

TEST_F(Tour, HeldPlugin) {
    auto window = open();
    sign_in(*window);
    install_older({{"prism-eq", "2.0.3"}});
    click(*window, "#check-now");
    ASSERT_TRUE(shown(*window, card("prism-eq") + " .pill[data-act=install]"));
    click(*window, card("prism-eq") + " .expand");
    click(*window, card("prism-eq") + " [data-act=keep]");
    click(*window, card("prism-eq") + " .expand");
    ASSERT_TRUE(window->wait_until("return !document.querySelector('" + card("prism-eq") + " .pill[data-act=install]');"));
    pictures(*window, "held", card("prism-eq"));
}

TEST_F(Tour, PresetsDialog) {
    const fs::path presets = scratch_ / "home/.vst3/presets/Kavrel/prism-eq";
    for (const char* name : {"Airy vocal.vstpreset", "Preset 2.vstpreset", "Preset 10.vstpreset", "Live/Drums.vstpreset",
                             "Live/Bass.vstpreset", "Live/Keys.vstpreset"}) {
        fs::create_directories((presets / name).parent_path());
        krl::test::write_file(presets / name, "preset");
    }
    fs::create_directories(scratch_ / "roaming/Kavrel");
    krl::test::write_file(scratch_ / "roaming/Kavrel/Prism EQ.prefs", "prefs");
    auto window = open();
    sign_in(*window);
    install_older({{"prism-eq", "2.0.3"}});
    click(*window, "#check-now");
    click(*window, card("prism-eq") + " .expand");
    dialog_pictures(*window, "presets-dialog", [&] { click(*window, card("prism-eq") + " [data-act=prefs]"); }, "#modal-no");
}

TEST_F(Tour, PluginWithoutAPicture) {
    auto window = open();
    sign_in(*window);
    ASSERT_TRUE(shown(*window, card("big-test") + " .standin"));
    pictures(*window, "no-picture", card("big-test"));
}

TEST_F(Tour, CloseQuestion) {
    serve({"--rate", "4"});
    auto window = open();
    sign_in(*window);
    click(*window, card("big-test") + " .pill[data-act=install]");
    ASSERT_TRUE(window->wait_until("return !!document.querySelector('" + card("big-test") + " .status.run');", 30s));
    const auto windows = krl::test::shown_windows();
    ASSERT_EQ(windows.size(), 1u);
    dialog_pictures(*window, "close-question", [&] { ASSERT_TRUE(krl::test::ask_to_close(windows[0].id)); }, "#modal-no");
    EXPECT_FALSE(window->programs_ended()) << "Keep open let the window go";
}

}  // namespace
