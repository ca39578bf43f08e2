// The whole program as a musician meets it: the real window under Xvfb, driven through
// WebKitWebDriver, against the real development server, with the plug-in, preset and data
// folders in a scratch place. Each step leaves a screenshot under
// tests/window/artifacts/e2e/.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <thread>
#include <unistd.h>

#include "page_window.hpp"

namespace {

using namespace krl::test::page;

// A product whose texts are mark-up and script: the page must show them as written.
const json kMarkupProduct = {
    {"id", "markup-test"},
    {"name", "<b>Bold</b> & <i>Co</i>"},
    {"category", "<u>Odd</u> <script>window.markupRan=5</script>"},
    {"description", "<img src=x onerror=\"window.markupRan=1\"><script>window.markupRan=2</script> & more"},
    {"releases",
     {{{"version", "1.0.0"},
       {"platforms", {"windows", "linux", "macos"}},
       {"created", 1760000000},
       {"notes", "<svg onload=\"window.markupRan=3\"></svg>\n<a href=\"javascript:window.markupRan=4\">link</a>"}}}}};

// The card's main action once nothing runs for it: "INSTALLED", "Install", "Update" ...
bool card_settles_on(Session& window, const std::string& id, const std::string& label,
                     std::chrono::milliseconds limit = 120s) {
    return window.wait_until("const a = document.querySelector(" + json(card(id) + " .action").dump() +
                                 "); return !!a && !a.querySelector('.working') && a.textContent === " +
                                 json(label).dump() + ";",
                             limit);
}

// Notes every install-progress event together with the percentage the card's pill shows
// right after the page has taken the event (the page's own listener comes first).
// Every progress event as it arrives, and what the pill shows in the next animation frame
// (the page draws progress once per frame, so the pill must then show the newest event that
// arrived by that frame). A frame after the run has ended (no working pill) records nothing.
void record_progress(Session& window) {
    window.run(R"(
        window.e2eProgress = [];
        window.e2eFrames = [];
        let newest = null;
        window.krlBridge.listen('install-progress', (p) => {
          window.e2eProgress.push({ product: p.product, done: p.done, total: p.total });
          const waiting = newest !== null;
          newest = p;
          if (waiting) return;
          requestAnimationFrame(() => {
            const e = newest;
            newest = null;
            const pill = document.querySelector('.card[data-id="' + e.product + '"] .pill.working');
            if (!pill) return;
            const pct = pill.querySelector('.pct');
            window.e2eFrames.push({ product: e.product, done: e.done, total: e.total,
                                    shown: pct ? pct.textContent : null,
                                    now: pill.getAttribute('aria-valuenow') });
          });
        });
    )");
}

json progress_of(Session& window, const std::string& id) {
    return window.run("return window.e2eProgress.filter((e) => e.product === arguments[0]);", json::array({id}));
}

json progress_frames_of(Session& window, const std::string& id) {
    return window.run("return window.e2eFrames.filter((e) => e.product === arguments[0]);", json::array({id}));
}

// The sample catalogue with the product of mark-up, and a plug-in large enough for the
// download to report its progress many times.
class EndToEnd : public PageWindow {
protected:
    EndToEnd()
        : PageWindow({.shots = "e2e", .big_release_mb = "24", .more_products = {kMarkupProduct},
                      .code_sent_shot = "02-code-sent"}) {}
};

TEST_F(EndToEnd, SignInInstallUpdateRollBackReinstallUninstallAndDeletePresets) {
    // Presets and preferences where the program looks for them, and one of another plug-in.
    const auto vendor = scratch_ / "roaming/Kavrel";
    const std::vector<fs::path> presets = {vendor / "JSFX/Prism EQ bright.jsfx", vendor / "prism-eq/settings.xml",
                                           vendor / "prism-eq.prefs",
                                           scratch_ / "home/.vst3/presets/Kavrel/prism-eq/Warm.vstpreset"};
    for (const auto& file : presets) krl::test::write_file(file, "preset");
    const auto other_preset = vendor / "JSFX/Vise punch.jsfx";
    krl::test::write_file(other_preset, "preset");

    auto window = open();
    ASSERT_TRUE(shown(*window, "#signin"));
    keep_shot(*window, "01-sign-in");
    sign_in(*window);
    if (HasFatalFailure()) return;

    // The list shows the catalogue: every product by name, under the account's address.
    std::multiset<std::string> expected = {"Big Test"};
    for (const auto& product : catalogue_["products"]) expected.insert(product["name"].get<std::string>());
    ASSERT_TRUE(window->wait_until(
        "return document.querySelectorAll('#list .card').length === " + std::to_string(expected.size()) + ";", 60s));
    const json names = window->run("return Array.from(document.querySelectorAll('#list .card .name'), (n) => n.textContent);");
    EXPECT_EQ(names.get<std::multiset<std::string>>(), expected);
    EXPECT_EQ(text_of(*window, "#account-email"), kEmail);
    EXPECT_EQ(text_of(*window, card("prism-eq") + " .action"), "Install");
    keep_shot(*window, "03-catalogue");

    // Texts from the catalogue holding mark-up and script are shown as text and never run.
    click(*window, card("markup-test") + " .expand");
    ASSERT_TRUE(shown(*window, card("markup-test") + " .panel .notes"));
    EXPECT_EQ(text_of(*window, card("markup-test") + " .name"), kMarkupProduct["name"]);
    EXPECT_EQ(text_of(*window, card("markup-test") + " .desc"), kMarkupProduct["description"]);
    EXPECT_EQ(text_of(*window, card("markup-test") + " .notes"), kMarkupProduct["releases"][0]["notes"]);
    EXPECT_EQ(window->run("return document.querySelectorAll(arguments[0]).length;",
                          json::array({card("markup-test") + " :is(b:not(.v), i, script, svg:not(.icon), a, img:not(.thumb))"})),
              0);
    const json groups = window->run("return Array.from(document.querySelectorAll('#list h2.group'), (n) => n.textContent);");
    EXPECT_NE(std::find(groups.begin(), groups.end(), kMarkupProduct["category"]), groups.end()) << groups.dump();
    EXPECT_EQ(window->run("return document.querySelectorAll('#list h2.group *').length;"), 0);
    keep_shot(*window, "04-markup-shown-as-text");
    // The name also travels through the installed bundle, the notice and the question.
    click(*window, card("markup-test") + " .pill[data-act=install]");
    ASSERT_TRUE(card_settles_on(*window, "markup-test", "INSTALLED")) << text_of(*window, "#toast");
    EXPECT_EQ(text_of(*window, "#toast"), kMarkupProduct["name"].get<std::string>() +
                                              ": VST3 1.0.0. Restart your DAW or rescan the plug-ins.");
    click(*window, card("markup-test") + " .panel [data-act=uninstall]");
    ASSERT_TRUE(shown(*window, "#modal"));
    EXPECT_EQ(text_of(*window, "#modal-body"), "Uninstall " + kMarkupProduct["name"].get<std::string>() +
                                                   " from this computer? Your projects keep their settings.");
    click(*window, "#modal-yes");
    ASSERT_TRUE(card_settles_on(*window, "markup-test", "Install")) << text_of(*window, "#toast");
    EXPECT_FALSE(fs::exists(bundle("markup-test")));
    EXPECT_EQ(window->run("return document.querySelectorAll('#toast *, #modal-body :not(p)').length;"), 0);
    EXPECT_EQ(window->run("return window.markupRan === undefined;"), true);
    click(*window, card("markup-test") + " .expand");

    // Install: the pill counts up as the download comes in, then the card says INSTALLED.
    record_progress(*window);
    click(*window, card("big-test") + " .pill[data-act=install]");
    ASSERT_TRUE(card_settles_on(*window, "big-test", "INSTALLED")) << text_of(*window, "#toast");
    const json progress = progress_of(*window, "big-test");
    ASSERT_GE(progress.size(), 2u) << progress.dump();
    std::vector<int> seen;
    for (const auto& event : progress) {
        const double done = event["done"], total = event["total"];
        EXPECT_EQ(event["total"], progress.back()["total"]);
        const int pct = int(std::lround(done / total * 100));
        if (seen.empty() || seen.back() != pct) seen.push_back(pct);
    }
    // What the pill shows in a frame is what the newest event said.
    const json frames = progress_frames_of(*window, "big-test");
    ASSERT_GE(frames.size(), 1u);
    json mismatched = json::array();
    for (const auto& frame : frames) {
        const double done = frame["done"], total = frame["total"];
        const int pct = int(std::lround(done / total * 100));
        // Every byte in, the pill turns to its last step and shows no figure; before that it
        // never shows 100 %.
        if (done >= total) {
            if (!frame["shown"].is_null() || frame["now"] != "100") mismatched.push_back(frame);
            continue;
        }
        const int capped = std::min(pct, 99);
        // Below 10 % the figure has a tenth, cut rather than rounded.
        std::string figure = std::to_string(capped) + "%";
        if (done > 0 && done / total < 0.1) {
            char tenth[16];
            std::snprintf(tenth, sizeof tenth, "%.1f%%", std::floor(done / total * 1000) / 10);
            figure = tenth;
        }
        if (frame["shown"] != figure || frame["now"] != std::to_string(capped))
            mismatched.push_back(frame);
    }
    EXPECT_EQ(mismatched.size(), 0u) << "the pill showed another percentage than the newest event said, first: "
                                     << mismatched.dump().substr(0, 600);
    EXPECT_EQ(progress.back()["done"], progress.back()["total"]);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), 100);
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](int pct) { return pct > 0 && pct < 100; }))
        << "the events jumped straight to the end";
    EXPECT_GE(seen.size(), 5u) << progress.dump();
    std::string shown_values;
    for (int pct : seen) shown_values += std::to_string(pct) + " ";
    std::cout << "percentages the events gave: " << shown_values << ", frames drawn during the download: " << frames.size() << "\n";
    EXPECT_TRUE(fs::is_directory(bundle("big-test")));
    keep_shot(*window, "05-installed");

    click(*window, card("prism-eq") + " .pill[data-act=install]");
    ASSERT_TRUE(card_settles_on(*window, "prism-eq", "INSTALLED")) << text_of(*window, "#toast");
    EXPECT_EQ(text_of(*window, card("prism-eq") + " .ver"), "v2.1.0");
    EXPECT_NE(installed_plist("prism-eq").find("2.1.0"), std::string::npos);

    // Roll back from the panel: the older version goes in and is kept there: the card says so
    // and offers no update until the user allows updates again.
    click(*window, card("prism-eq") + " .expand");
    ASSERT_TRUE(shown(*window, card("prism-eq") + " .panel"));
    EXPECT_EQ(window->run("return Array.from(document.querySelectorAll(arguments[0]), (b) => b.dataset.v + ' ' + b.textContent);",
                          json::array({card("prism-eq") + " .panel button[data-act=release]"})),
              json({"2.1.0 Reinstall", "2.0.3 Roll back", "1.9.0 Roll back"}));
    EXPECT_TRUE(has_text(*window, card("prism-eq") + " .prefs", "4 items"));
    click(*window, card("prism-eq") + " .panel button[data-v=\"2.0.3\"]");
    ASSERT_TRUE(card_settles_on(*window, "prism-eq", "ON HOLD")) << text_of(*window, "#toast");
    EXPECT_EQ(text_of(*window, card("prism-eq") + " .status"), "Kept at 2.0.3: left out of \"Update all\"");
    click(*window, card("prism-eq") + " .panel button[data-act=unhold]");
    ASSERT_TRUE(card_settles_on(*window, "prism-eq", "Update")) << text_of(*window, "#toast");
    EXPECT_EQ(text_of(*window, card("prism-eq") + " .status"), "Update available: 2.1.0");
    EXPECT_EQ(text_of(*window, card("prism-eq") + " .ver"), "v2.0.3");
    EXPECT_NE(installed_plist("prism-eq").find("2.0.3"), std::string::npos);
    EXPECT_TRUE(shown(*window, card("prism-eq") + " .panel li.here"));
    EXPECT_EQ(text_of(*window, card("prism-eq") + " .panel li.here .v"), "2.0.3");
    keep_shot(*window, "06-rolled-back");

    // Update from the card.
    click(*window, card("prism-eq") + " .action .pill[data-act=install]");
    ASSERT_TRUE(card_settles_on(*window, "prism-eq", "INSTALLED")) << text_of(*window, "#toast");
    EXPECT_EQ(text_of(*window, card("prism-eq") + " .ver"), "v2.1.0");
    EXPECT_NE(installed_plist("prism-eq").find("2.1.0"), std::string::npos);
    keep_shot(*window, "07-updated");

    // Reinstall the same version: the bundle is downloaded and placed anew.
    const auto stray = bundle("prism-eq") / "Contents/stray.txt";
    krl::test::write_file(stray, "left by hand");
    const size_t events_before = progress_of(*window, "prism-eq").size();
    click(*window, card("prism-eq") + " .panel button[data-v=\"2.1.0\"]");
    ASSERT_TRUE(card_settles_on(*window, "prism-eq", "INSTALLED")) << text_of(*window, "#toast");
    EXPECT_GT(progress_of(*window, "prism-eq").size(), events_before);
    EXPECT_FALSE(fs::exists(stray));
    EXPECT_NE(installed_plist("prism-eq").find("2.1.0"), std::string::npos);
    keep_shot(*window, "08-reinstalled");

    // Uninstall asks first; "Cancel" keeps the plug-in, the answer "Uninstall" removes it.
    click(*window, card("prism-eq") + " .panel [data-act=uninstall]");
    ASSERT_TRUE(shown(*window, "#modal"));
    EXPECT_EQ(text_of(*window, "#modal-body"),
              "Uninstall Prism EQ from this computer? Your projects keep their settings.");
    EXPECT_EQ(text_of(*window, "#modal-yes"), "Uninstall");
    click(*window, "#modal-no");
    ASSERT_TRUE(window->wait_until("return document.getElementById('modal').hidden;"));
    // An uninstall would have marked the card busy at once, in the same task as the answer.
    EXPECT_EQ(window->run("return document.querySelector(arguments[0]) === null;",
                          json::array({card("prism-eq") + " .working"})),
              true);
    EXPECT_TRUE(fs::is_directory(bundle("prism-eq")));
    EXPECT_EQ(text_of(*window, card("prism-eq") + " .action"), "INSTALLED");

    click(*window, card("prism-eq") + " .panel [data-act=uninstall]");
    ASSERT_TRUE(shown(*window, "#modal"));
    keep_shot(*window, "09-uninstall-question");
    click(*window, "#modal-yes");
    ASSERT_TRUE(card_settles_on(*window, "prism-eq", "Install")) << text_of(*window, "#toast");
    EXPECT_EQ(text_of(*window, card("prism-eq") + " .status"), "Not installed");
    EXPECT_FALSE(fs::exists(bundle("prism-eq")));
    EXPECT_TRUE(fs::is_directory(bundle("big-test")));
    // The presets survive an uninstall.
    for (const auto& file : presets) EXPECT_TRUE(fs::exists(file)) << file;

    // Delete presets: the dialog lists every item, a folder with what it holds; they go to
    // the home trash, and nothing else does.
    click(*window, card("prism-eq") + " .panel [data-act=prefs]");
    ASSERT_TRUE(shown(*window, "#modal"));
    EXPECT_EQ(text_of(*window, "#modal-title"), "Delete Prism EQ's presets and preferences?");
    EXPECT_EQ(text_of(*window, "#modal-yes"), "Move to Trash");
    const json listed = window->run("return Array.from(document.querySelectorAll('#modal-body .files > li .path'), (n) => n.textContent);");
    const json holds = window->run("return Array.from(document.querySelectorAll('#modal-body .files summary'), (n) => n.textContent);");
    EXPECT_EQ(holds, json::array({"folder · 1 file", "folder · 1 file"}));
    std::set<std::string> expected_files;
    for (const auto& file : presets) {
        // The folders are listed, not what they hold.
        const auto item = file.parent_path().filename() == "prism-eq" ? file.parent_path() : file;
        expected_files.insert(item.string());
    }
    EXPECT_EQ(listed.get<std::set<std::string>>(), expected_files);
    keep_shot(*window, "10-delete-presets-dialog");
    click(*window, "#modal-yes");
    ASSERT_TRUE(window->wait_until("const t = document.getElementById('toast');"
                                   "return !t.hidden && t.textContent === 'Prism EQ: 4 items moved to the Trash';"))
        << text_of(*window, "#toast");
    for (const auto& file : presets) EXPECT_FALSE(fs::exists(file)) << file;
    const fs::path trash = scratch_ / "home/.local/share/Trash";
    for (const auto& item : expected_files) {
        const std::string name = fs::path(item).filename().string();
        EXPECT_TRUE(fs::exists(trash / "info" / (name + ".trashinfo")) || fs::exists(trash / "info" / (name + ".2.trashinfo"))) << item;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(trash / "files"), fs::directory_iterator()), 4);
    EXPECT_TRUE(fs::exists(other_preset));
    EXPECT_TRUE(has_text(*window, card("prism-eq") + " .prefs", "none"));
    keep_shot(*window, "11-presets-deleted");
}

TEST_F(EndToEnd, ManagerBarUpdatesNowAndTheProgramEndsAfterStartingTheInstaller) {
    // A copy that can replace itself (its uninstaller beside it), run by a wrapper that notes
    // how the window process ended.
    const auto app = scratch_ / "app";
    fs::create_directories(app);
    fs::copy_file(KRL_WINDOW_PROGRAM, app / "kavrel-plugins-manager");
    krl::test::write_file(app / "uninstall", "");
    const auto status = scratch_ / "window-status";
    const auto wrapper = scratch_ / "run-window";
    krl::test::write_file(wrapper, "#!/bin/sh\n'" + (app / "kavrel-plugins-manager").string() + "' \"$@\"\necho $? > '" +
                                       status.string() + "'\n");
    fs::permissions(wrapper, fs::perms::owner_all);

    auto window = open(wrapper);
    ASSERT_TRUE(window->wait_until("const b = document.getElementById('app-download');"
                                   "return !document.getElementById('app-update').hidden && b.textContent === 'Update now';",
                                   60s))
        << text_of(*window, "#app-update");
    EXPECT_EQ(text_of(*window, "#app-update-text b"), "Kavrel Plugins Manager 0.5.0 is out");
    keep_shot(*window, "12-manager-update-bar");

    click(*window, "#app-download");
    // The stand-in installer writes the arguments it was given, one a line.
    const auto log = scratch_ / "installer.log";
    for (int i = 0; i < 1200 && !(fs::exists(log) && fs::exists(status)); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(log)) << "the installer did not run";
    EXPECT_EQ(krl::test::read_file(log), "--update\n--restart\n");
    ASSERT_TRUE(fs::exists(status)) << "the window did not end";
    EXPECT_EQ(krl::test::read_file(status), "0\n");
    EXPECT_TRUE(fs::exists(scratch_ / ("tmp/kavrel-plugins-manager-user-" + std::to_string(::geteuid())) /
                           "kavrel-plugins-manager-update/Kavrel-Plugins-Manager-setup"));
    EXPECT_TRUE(krl::test::shown_windows().empty());
}

TEST_F(EndToEnd, RussianChosenInTheWindowStaysAfterARestart) {
    {
        auto window = open();
        sign_in(*window);
        if (HasFatalFailure()) return;
        ASSERT_EQ(text_of(*window, "#lang"), "Русский");
        click(*window, "#lang");
        ASSERT_TRUE(window->wait_until("return document.documentElement.lang === 'ru';"));
        EXPECT_EQ(text_of(*window, "#sign-out"), "Выйти");
        keep_shot(*window, "13-russian-chosen");
        window->close_window();
    }
    // Started again on the same data folder: signed in (the session file) and still Russian.
    auto window = open();
    ASSERT_TRUE(shown(*window, card("prism-eq"), 60s));
    EXPECT_EQ(window->run("return document.documentElement.lang;"), "ru");
    EXPECT_EQ(text_of(*window, "#lang"), "English");
    EXPECT_EQ(text_of(*window, "#sign-out"), "Выйти");
    EXPECT_EQ(text_of(*window, card("prism-eq") + " .action"), "Установить");
    EXPECT_EQ(text_of(*window, card("prism-eq") + " .status"), "Не установлен");
    EXPECT_EQ(text_of(*window, "#filters [data-f=all]").rfind("Все", 0), 0u) << text_of(*window, "#filters [data-f=all]");
    keep_shot(*window, "14-russian-after-restart");
}

}  // namespace
