// Presets and preference files: matching keys, path order, and finding and deleting
// items in real folders.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#ifdef _WIN32
#include <winsock2.h>  // before windows.h, as httplib needs
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

#include "manager/base/command_error.hpp"
#include "manager/presets/presets.hpp"
#include "manager/text/unicode_text.hpp"
#include "platform/platform.hpp"
#include "support/command_errors.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using krl::test::EnvGuard;
using krl::test::ScratchDir;

using krl::test::command_error;

namespace {

std::vector<std::string> texts(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.string());
    return out;
}


// A home and a roaming folder inside the scratch folder.
struct PresetPlaces {
    ScratchDir scratch;
    EnvGuard env;
    fs::path roaming = scratch / "appdata";  // sorts before "home"
    fs::path vendor = roaming / "Kavrel";
    fs::path jsfx = vendor / "JSFX";
#ifdef _WIN32
    fs::path presets = scratch / "home" / "Documents" / "VST3 Presets" / "Kavrel";
#else
    fs::path presets = scratch / "home/.vst3/presets/Kavrel";
#endif
    PresetPlaces() {
        env.set("APPDATA", roaming.string()).set("HOME", (scratch / "home").string()).unset("XDG_CONFIG_HOME");
#ifdef _WIN32
        // Wine keeps its Recycle Bin in the Unix trash that XDG_DATA_HOME names (Windows
        // ignores the variable). One below a regular file cannot be made, so these cases
        // have no bin, as on a volume without one, and remove by deletion as they always did.
        env.set("XDG_DATA_HOME", "/etc/passwd/no-trash");
#else
        // The home trash then lies under the scratch home.
        env.unset("XDG_DATA_HOME");
#endif
        fs::create_directories(jsfx);
        fs::create_directories(presets);
    }
};

}  // namespace

TEST(MatchKey, KeepsLowerCaseLettersAndDigitsOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Ab Cd-2.txt", "abcd2txt"},
        {"  -_.,;!?()[]/\\ ", ""},
        {"ÉCLAIR Delay", "éclairdelay"},           // full Unicode lower-casing, not ASCII only
        {"STRASSE Straße", "strassestraße"},
        {"ΟΔΥΣΣΕΥΣ", "οδυσσευς"},                  // final sigma takes its word-final form
        {"a\xEF\xBF\xBD" "b", "ab"},               // a replacement character is dropped
        {"Mix ½ Ⅻ ٣", "mix½ⅻ٣"},                   // numbers of every kind are kept
        {"Tape🎛Echo™", "tapeecho"},                // symbols go
        {"漢字 カナ", "漢字カナ"},
        {"İstanbul ΣΑΣ AΣ'Σ", "istanbulσαςaσς"},  // İ is i and a dot (dropped); Σ ends a word as ς
        {"① ⁰ 𝐀", "①⁰𝐀"},                          // numbers and letters beyond the decimal digits and U+FFFF
        {"Ж क़ि ™㏠", "жकि"},  // a vowel sign is a letter, a nukta is not; ™ and ㏠ are symbols
    };
    for (const auto& [text, key] : cases) EXPECT_EQ(krl::match_key(text), key) << text;
}

TEST(PathOrder, ComparesComponentsByteWise) {
    // {a, b, a before b}
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"/r/Kavrel/JSFX/x", "/r/Kavrel/Zeta", true},    // "J" before "Z"
        {"/r/Kavrel/JSFX/x", "/r/Kavrel/alpha", true},   // upper case before lower case
        {"/r/Kavrel/alpha", "/r/Kavrel/JSFX/x", false},
        {"/r/a/b", "/r/a-b", true},                      // the separator takes no part
        {"/r/a", "/r/a/b", true},                        // a leading part first
        {"/r/a/b", "/r/a", false},
        {"/r/z", "/r/\xC3\xA9", true},                   // UTF-8 bytes: "é" after "z"
        {"/r/Zeta", "/r/Zeta.prefs", true},
        {"/r/x", "/r/x", false},
    };
    for (const auto& [a, b, less] : cases) EXPECT_EQ(krl::path_order_less(a, b), less) << a << " vs " << b;
}

TEST(FindPrefsFiles, GathersMatchingJsfxEntriesAndFixedPlacesInPathOrder) {
    PresetPlaces places;
    for (const char* name : {"Ab Cd Dev-ui-scale.txt", "AB-CD.gmem", "ab_cd", "Other.txt", "Abc.txt", "cd.jsfx"})
        krl::test::write_file(places.jsfx / name, "x");
    fs::create_directories(places.jsfx / "AbCd Extras/inner");  // one item, not listed inside
    krl::test::write_file(places.jsfx / "AbCd Extras/inner/deep.txt", "x");
    fs::create_directories(places.vendor / "abcd");           // the product's own folder
    fs::create_directories(places.vendor / "abcd.prefs");     // a folder counts as well as a file
    krl::test::write_file(places.presets / "abcd/Init.vstpreset", "x");

    auto found = krl::find_prefs_files("abcd", "Ab Cd");
    EXPECT_EQ(texts(found), (std::vector<std::string>{
                                (places.jsfx / "AB-CD.gmem").string(),
                                (places.jsfx / "Ab Cd Dev-ui-scale.txt").string(),
                                (places.jsfx / "AbCd Extras").string(),
                                (places.jsfx / "ab_cd").string(),
                                (places.vendor / "abcd").string(),
                                (places.vendor / "abcd.prefs").string(),
                                (places.presets / "abcd").string(),
                            }));
    // Sorted by component: "JSFX" comes before "abcd" because upper case sorts first; a
    // product whose id sorts before "JSFX" comes first.
    fs::create_directories(places.vendor / "Eq");
    krl::test::write_file(places.jsfx / "Eq Bands.txt", "x");
    EXPECT_EQ(texts(krl::find_prefs_files("Eq", "")),
              (std::vector<std::string>{(places.vendor / "Eq").string(), (places.jsfx / "Eq Bands.txt").string()}));
}

// A path from UTF-8 text (a narrow path on Windows would be read in the ANSI code page).
fs::path utf8_path(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

TEST(FindPrefsFiles, MatchesByIdOrNameKeyByContainment) {
    PresetPlaces places;
    for (const char* name : {"Éclair Reverb.txt", "eq.txt", "Parametric EQ.ini", "Reverb.txt"})
        krl::test::write_file(places.jsfx / utf8_path(name), "x");
    // A name that is not valid Unicode: stray bytes on Linux, an unpaired surrogate on Windows.
#ifdef _WIN32
    const fs::path junk = places.jsfx / std::wstring(L"junk\xD800.txt");
#else
    const fs::path junk = places.jsfx / "junk\xFF.txt";
#endif
    krl::test::write_file(junk, "x");
    // Wine keeps names as UTF-8 on the host, so it cannot make one with an unpaired surrogate.
    const bool junk_made = krl::platform::entry_exists(junk);
    if (!junk_made) {
        ASSERT_TRUE(krl::test::running_under_wine()) << "could not make the ill-formed name";
    }
    struct Case {
        std::string product, name;
        std::vector<std::string> entries;
    };
    const std::vector<Case> cases = {
        {"eq", "", {"Parametric EQ.ini", "eq.txt"}},             // a short key matches by containment
        {"zz", "ÉCLAIR", {"Éclair Reverb.txt"}},                  // non-ASCII letters after lower-casing
        {"zz", " - . ", {}},                                      // an empty name key matches nothing
        {"junk", "", {"(junk)"}},                                 // an ill-formed name still takes part
        {"zz", "reverb", {"Reverb.txt", "Éclair Reverb.txt"}},
    };
    for (const auto& c : cases) {
        if (c.product == "junk" && !junk_made) continue;
        std::vector<std::string> expected;
        for (const auto& e : c.entries)
            expected.push_back(krl::path_text_lossy(e == "(junk)" ? junk : places.jsfx / utf8_path(e)));
        std::vector<std::string> found;
        for (const auto& path : krl::find_prefs_files(c.product, c.name)) found.push_back(krl::path_text_lossy(path));
        EXPECT_EQ(found, expected) << c.product << "/" << c.name;
    }
    // Ill-formed bytes reach the page as U+FFFD.
    if (junk_made) {
        EXPECT_EQ(krl::prefs_files("junk", ""),
                  std::vector<std::string>{krl::path_text_lossy(places.jsfx / utf8_path("junk\xEF\xBF\xBD.txt"))});
    }
}

TEST(FindPrefsFiles, RoamingFolderFallsBackWhenAppdataIsAbsent) {
    PresetPlaces places;
#ifdef _WIN32
    // Windows has no XDG folder: the home folder itself stands in.
    const auto tape = places.scratch / "home" / "Kavrel" / "JSFX" / "Tape.txt";
    krl::test::write_file(tape, "x");
    for (bool empty : {false, true}) {
        if (empty) places.env.set("APPDATA", "");
        else places.env.unset("APPDATA");
        EXPECT_EQ(texts(krl::find_prefs_files("tape", "")), std::vector<std::string>{tape.string()});
    }
    return;
#endif
    krl::test::write_file(places.scratch / "home/.config/Kavrel/JSFX/Tape.txt", "x");
    krl::test::write_file(places.scratch / "xdg/Kavrel/JSFX/Tape.txt", "x");
    for (bool empty : {false, true}) {
        if (empty) places.env.set("APPDATA", "");
        else places.env.unset("APPDATA");
        EXPECT_EQ(texts(krl::find_prefs_files("tape", "")),
                  std::vector<std::string>{(places.scratch / "home/.config/Kavrel/JSFX/Tape.txt").string()});
    }
    places.env.set("XDG_CONFIG_HOME", (places.scratch / "xdg").string());
    EXPECT_EQ(texts(krl::find_prefs_files("tape", "")),
              std::vector<std::string>{(places.scratch / "xdg/Kavrel/JSFX/Tape.txt").string()});
}

TEST(FindPrefsFiles, NothingThereGivesEmptyListsFromBothCommands) {
    PresetPlaces places;
    fs::remove_all(places.roaming);
    EXPECT_TRUE(krl::prefs_files("abcd", "Ab Cd").empty());
    EXPECT_TRUE(krl::delete_prefs("abcd", "Ab Cd").empty());
    // JSFX as a file instead of a folder is skipped without an error.
    krl::test::write_file(places.jsfx, "not a folder");
    EXPECT_TRUE(krl::prefs_files("abcd", "Ab Cd").empty());
}

TEST(FindPrefsFiles, LinksCountByWhatTheyPointTo) {
    PresetPlaces places;
    fs::create_directories(places.scratch / "elsewhere/kept");
    KRL_REQUIRE_LINK(krl::test::make_folder_link(places.vendor / "abcd", places.scratch / "elsewhere"));
    // dangling: not found
    KRL_REQUIRE_LINK(krl::test::make_file_link(places.vendor / "abcd.prefs", places.scratch / "missing"));
    krl::test::write_file(places.scratch / "target.txt", "keep me");
    KRL_REQUIRE_LINK(krl::test::make_file_link(places.jsfx / "abcd link.txt", places.scratch / "target.txt"));

    auto found = krl::prefs_files("abcd", "");
    EXPECT_EQ(found, (std::vector<std::string>{(places.jsfx / "abcd link.txt").string(), (places.vendor / "abcd").string()}));
    // Deleting removes the links, never what they point to.
    EXPECT_EQ(krl::delete_prefs("abcd", ""), found);
    EXPECT_FALSE(krl::platform::entry_exists(places.vendor / "abcd"));
    EXPECT_FALSE(krl::platform::entry_exists(places.jsfx / "abcd link.txt"));
    EXPECT_TRUE(fs::exists(places.scratch / "elsewhere/kept"));
    EXPECT_EQ(krl::test::read_file(places.scratch / "target.txt"), "keep me");
}

TEST(DeletePrefs, DeletesEveryItemInListOrder) {
    PresetPlaces places;
    krl::test::write_file(places.jsfx / "Tape Echo.txt", "x");
    krl::test::write_file(places.jsfx / "TapeEcho/nested/a.txt", "x");
    krl::test::write_file(places.jsfx / "Unrelated.txt", "x");
    krl::test::write_file(places.vendor / "tape.prefs", "x");
    krl::test::write_file(places.presets / "tape/Warm.vstpreset", "x");

    auto listed = krl::prefs_files("tape", "Tape Echo");
    auto deleted = krl::delete_prefs("tape", "Tape Echo");
    EXPECT_EQ(deleted, listed);
    EXPECT_EQ(deleted.size(), 4u);
    for (const auto& path : deleted) EXPECT_FALSE(krl::platform::entry_exists(fs::path(path))) << path;
    EXPECT_TRUE(fs::exists(places.jsfx / "Unrelated.txt"));
    EXPECT_TRUE(fs::exists(places.presets));
    EXPECT_TRUE(krl::prefs_files("tape", "Tape Echo").empty());
}

TEST(PresetCommands, RefuseIdsThatAreNotPlainNamesBeforeTouchingTheDisk) {
    PresetPlaces places;
    krl::test::write_file(places.vendor / "Keep/file.txt", "x");
    krl::test::write_file(places.vendor / ".prefs", "x");
    krl::test::write_file(places.roaming / "outside.prefs", "x");
    krl::test::write_file(places.jsfx / "anything.txt", "x");
    std::vector<std::string> bad = {
        "", ".", "..", "../outside", "a/b", "/etc", "a\\b", "c:", "Keep\\..", std::string("a\0b", 3),
        std::string(256, 'a'),
    };
    // Unusual but plain names are accepted: the longest name, control characters, spaces.
    std::vector<std::string> plain = {std::string(200, 'a'), std::string("tab\there"), std::string(" .. ")};
#ifdef _WIN32
    // Windows drops the dots and spaces that end a name, so there " .. " names the vendor's
    // folder itself.
    bad.push_back(plain.back());
    plain.pop_back();
#endif
    for (const auto& id : bad) {
        EXPECT_EQ(command_error([&] { krl::prefs_files(id, "anything"); }), "no such product") << id;
        EXPECT_EQ(command_error([&] { krl::delete_prefs(id, "anything"); }), "no such product") << id;
    }
    EXPECT_TRUE(fs::exists(places.vendor / "Keep/file.txt"));
    EXPECT_TRUE(fs::exists(places.vendor / ".prefs"));
    EXPECT_TRUE(fs::exists(places.roaming / "outside.prefs"));
    EXPECT_TRUE(fs::exists(places.jsfx / "anything.txt"));
    for (const auto& id : plain) EXPECT_NO_THROW(krl::prefs_files(id, "")) << id;
}

// The JSFX folder and the program's own folder are plain names in the vendor's folder, but
// they belong to no product: as ids they would make delete_prefs take the JSFX folder
// with every product's items in it, or the session.
TEST(PresetCommands, RefuseIdsThatNameTheVendorsOwnEntries) {
    PresetPlaces places;
    places.env.unset("KRL_SESSION_FILE");
    const fs::path session = places.vendor / "Plugins Manager" / "session.json";
    krl::test::write_file(session, "{}");
    krl::test::write_file(places.jsfx / "Echo Chamber.txt", "another product's");
    krl::test::write_file(places.vendor / "Custom/session.json", "{}");
    const std::vector<std::string> ids = {"JSFX", "jsfx", "Jsfx", "JSFX.", "JSFX ", "Plugins Manager",
                                          "plugins manager", "PLUGINS MANAGER", "Plugins Manager. "};
    for (const auto& id : ids) {
        EXPECT_EQ(command_error([&] { krl::prefs_files(id, "Echo Chamber"); }), "no such product") << id;
        EXPECT_EQ(command_error([&] { krl::delete_prefs(id, "Echo Chamber"); }), "no such product") << id;
    }
    // A session file kept elsewhere: its folder (or one above it) is the program's too.
    places.env.set("KRL_SESSION_FILE", (places.vendor / "Custom/session.json").string());
    EXPECT_EQ(command_error([&] { krl::delete_prefs("Custom", ""); }), "no such product");
    // Through a link the product's place may lead to the JSFX folder or the session.
    KRL_REQUIRE_LINK(krl::test::make_folder_link(places.vendor / "Shared", places.jsfx));
    KRL_REQUIRE_LINK(krl::test::make_folder_link(places.presets / "Account", places.vendor / "Custom"));
    for (const std::string id : {"Shared", "Account"})
        EXPECT_EQ(command_error([&] { krl::delete_prefs(id, ""); }), "no such product") << id;

    EXPECT_EQ(krl::test::read_file(places.jsfx / "Echo Chamber.txt"), "another product's");
    EXPECT_EQ(krl::test::read_file(session), "{}");
    EXPECT_EQ(krl::test::read_file(places.vendor / "Custom/session.json"), "{}");
    // A product whose name holds one of those names is an ordinary product.
    krl::test::write_file(places.vendor / "JSFX Tools.prefs", "x");
    EXPECT_EQ(krl::delete_prefs("JSFX Tools", "").size(), 1u);
}

#ifdef _WIN32
// The second of three items cannot be deleted: a file in it is held open, as a running
// plug-in holds its state file, without letting others delete it.
TEST(DeletePrefs, StopsAtTheFirstItemThatCannotBeDeleted) {
    PresetPlaces places;
    krl::test::write_file(places.jsfx / "zeta.txt", "x");
    krl::test::write_file(places.vendor / "Zeta/held/state.bin", "x");
    krl::test::write_file(places.vendor / "Zeta.prefs", "x");
    HANDLE held = CreateFileW((places.vendor / "Zeta/held/state.bin").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const std::string error = command_error([] { krl::delete_prefs("Zeta", "Zeta"); });
    CloseHandle(held);
    EXPECT_EQ(error, "cannot delete " + (places.vendor / "Zeta").string() + ": " +
                         krl::platform::os_error_text(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(fs::exists(places.jsfx / "zeta.txt"));
    EXPECT_TRUE(fs::exists(places.vendor / "Zeta/held/state.bin"));
    EXPECT_TRUE(fs::exists(places.vendor / "Zeta.prefs"));
}
#else
// The second of three items cannot be deleted: a folder with a write-protected folder
// inside. Root may delete it anyway, so the command then runs as the unprivileged test
// account (scripts/ensure-test-user.sh creates it). Its home trash takes nothing (its
// files/ folder is read-only), so every item is deleted rather than trashed.
TEST(DeletePrefs, StopsAtTheFirstItemThatCannotBeDeleted) {
    std::vector<std::string> run_as;
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (uid == 0) {
        const passwd* account = getpwnam("krl-test");
        if (!account) GTEST_SKIP() << "needs the account krl-test (scripts/ensure-test-user.sh)";
        uid = account->pw_uid;
        gid = account->pw_gid;
        run_as = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups"};
    }
    PresetPlaces places;
    krl::test::write_file(places.jsfx / "zeta.txt", "x");
    krl::test::write_file(places.vendor / "Zeta/locked/state.bin", "x");
    krl::test::write_file(places.vendor / "Zeta.prefs", "x");
    const fs::path trash = places.scratch / "home/.local/share/Trash";
    fs::create_directories(trash / "files");
    fs::create_directories(trash / "info");
    for (const auto& entry : fs::recursive_directory_iterator(places.scratch.path()))
        ASSERT_EQ(lchown(entry.path().c_str(), uid, gid), 0);
    ASSERT_EQ(chown(places.scratch.path().c_str(), uid, gid), 0);
    fs::permissions(places.vendor / "Zeta/locked", fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(trash / "files", fs::perms::owner_read | fs::perms::owner_exec);

    auto argv = run_as;
    argv.insert(argv.end(), {krl::test::built_program("krl").string(), "invoke", "delete_prefs",
                             R"({"name":"Zeta","product":"Zeta"})"});
    auto result = krl::test::run_program(argv);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "cannot delete " + (places.vendor / "Zeta").string() + ": Permission denied (os error 13)\n");
    EXPECT_FALSE(fs::exists(places.jsfx / "zeta.txt"));
    EXPECT_TRUE(fs::exists(places.vendor / "Zeta/locked/state.bin"));
    EXPECT_TRUE(fs::exists(places.vendor / "Zeta.prefs"));
    EXPECT_TRUE(fs::is_empty(trash / "files"));
    EXPECT_TRUE(fs::is_empty(trash / "info"));
}

#endif

TEST(PresetCommands, AnswerThroughTheCommandTable) {
    PresetPlaces places;
    krl::test::write_file(places.vendor / "Zeta.prefs", "x");
    auto krl_path = krl::test::built_program("krl").string();
    auto listed = krl::test::run_program({krl_path, "invoke", "prefs_files", R"({"name":"Zeta","product":"Zeta"})"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out, nlohmann::json::array({(places.vendor / "Zeta.prefs").string()}).dump() + "\n");
    auto refused = krl::test::run_program({krl_path, "invoke", "prefs_files", R"({"product":"Zeta"})"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("missing name"), std::string::npos) << refused.err;
}

TEST(PresetsSubcommand, DeletesOnlyAfterTheUserAgrees) {
    PresetPlaces places;
    const auto krl_path = krl::test::built_program("krl").string();
    // {answer on the terminal, deleted}
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", false}, {"n\n", false}, {"yess\n", false}, {"Y\n", true}, {" yes \n", true},
    };
    for (const auto& [answer, deleted] : cases) {
        krl::test::write_file(places.vendor / "tape.prefs", "x");
        auto result = krl::test::run_program({krl_path, "presets", "tape", "Tape Echo", "--delete"}, answer);
        EXPECT_EQ(result.status, deleted ? 0 : 1) << answer;
        EXPECT_NE(result.out.find((places.vendor / "tape.prefs").string()), std::string::npos) << answer;
        EXPECT_EQ(fs::exists(places.vendor / "tape.prefs"), !deleted) << answer;
    }
}
