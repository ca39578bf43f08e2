// Removing presets to the desktop's wastebasket, and what the listing tells of each item:
// real trash folders, a second file system, trashes that cannot take an item, links.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <regex>
#ifndef _WIN32
#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "manager/presets/presets.hpp"
#include "platform/platform.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using krl::test::EnvGuard;
using krl::test::ScratchDir;
using nlohmann::json;

namespace {

// A home, a roaming folder and a data folder inside the scratch folder.
struct Places {
    ScratchDir scratch;
    EnvGuard env;
    fs::path roaming = scratch / "appdata";
    fs::path vendor = roaming / "Kavrel";
    fs::path jsfx = vendor / "JSFX";
    fs::path home = scratch / "home";
    fs::path trash = home / ".local/share/Trash";
#ifdef _WIN32
    fs::path presets = home / "Documents" / "VST3 Presets" / "Kavrel";
#else
    fs::path presets = home / ".vst3/presets/Kavrel";
#endif
    Places() {
        env.set("APPDATA", roaming.string()).set("HOME", home.string()).unset("XDG_CONFIG_HOME");
#ifdef _WIN32
        // Wine's Recycle Bin is the Unix trash under XDG_DATA_HOME (Windows ignores the
        // variable): kept in the build folder, never in the account's own trash.
        env.set("XDG_DATA_HOME", KRL_BINARY_DIR "/wine-data");
#else
        // The home trash goes under HOME.
        env.unset("XDG_DATA_HOME");
#endif
        fs::create_directories(jsfx);
        fs::create_directories(presets);
    }
};

// The command as the page calls it, through krl.
json invoke(const std::string& command, const std::string& product, const std::string& name) {
    const auto run = krl::test::run_program({krl::test::built_program("krl").string(), "invoke", command,
                                             json{{"details", true}, {"name", name}, {"product", product}}.dump()});
    EXPECT_EQ(run.status, 0) << run.err;
    return run.status == 0 ? json::parse(run.out) : json();
}

}  // namespace

// What the dialog shows: a folder's files at every depth, counted without following a link
// out of it, a link as a link, and where each would go. (Wine makes no links: there the
// case runs without them.)
TEST(PrefsDetails, TellWhatEachItemIsAndHolds) {
    Places places;
    for (const char* name : {"10.vstpreset", "2.vstpreset", "Bass/Deep.vstpreset", "Bass/Sub/Low.vstpreset"})
        krl::test::write_file(places.presets / "tape" / name, "p");
    fs::create_directories(places.presets / "tape/Empty");
    krl::test::write_file(places.scratch / "outside/a.txt", "o");
    krl::test::write_file(places.scratch / "outside/b.txt", "o");
    const bool links = krl::test::make_folder_link(places.presets / "tape/Shared", places.scratch / "outside").empty() &&
                       krl::test::make_folder_link(places.vendor / "tape", places.scratch / "outside").empty();
    krl::test::write_file(places.vendor / "tape.prefs", "x");

    const json items = invoke("prefs_files", "tape", "Tape");
#ifdef _WIN32
    const std::string goes(krl::removal_text(krl::removal_for(places.presets)));
    const std::string link_goes = "deleted";  // the shell is never handed a link
#else
    const std::string goes = "trash";
    const std::string link_goes = goes;
#endif
    const auto sep = std::string(1, static_cast<char>(fs::path::preferred_separator));
    json names = {"10.vstpreset", "2.vstpreset", "Bass" + sep + "Deep.vstpreset", "Bass" + sep + "Sub" + sep + "Low.vstpreset"};
    if (links) names.push_back("Shared");
    json want = json::array();
    if (links)
        want.push_back({{"files", 0}, {"goes", link_goes}, {"kind", "link"}, {"names", json::array()}, {"path", (places.vendor / "tape").string()}});
    want.push_back({{"files", 0}, {"goes", goes}, {"kind", "file"}, {"names", json::array()}, {"path", (places.vendor / "tape.prefs").string()}});
    // Path order, bytes compared: digits first, "10" before "2"; the page sorts for people.
    want.push_back({{"files", links ? 5 : 4}, {"goes", goes}, {"kind", "folder"}, {"names", names}, {"path", (places.presets / "tape").string()}});
    EXPECT_EQ(items, want);

    // Without asking for details the answer is the plain list of paths, as before.
    const auto plain = krl::test::run_program({krl::test::built_program("krl").string(), "invoke", "prefs_files",
                                               R"({"name":"Tape","product":"tape"})"});
    json paths = json::array();
    for (const auto& item : want) paths.push_back(item["path"]);
    EXPECT_EQ(plain.out, paths.dump() + "\n");
}

#ifndef _WIN32

namespace {

std::string uid() { return std::to_string(::getuid()); }

// The local time of a .trashinfo's DeletionDate, or -1.
std::time_t parse_local(const std::string& text) {
    std::tm tm {};
    if (!strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return -1;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// Checks one trashed entry: its info file names `path` (as written, percent-encoded) and a
// deletion time within the test's run.
void expect_info(const fs::path& info_file, const std::string& path, std::time_t started) {
    const std::string text = krl::test::read_file(info_file);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, std::regex("\\[Trash Info\\]\nPath=(.*)\nDeletionDate=(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d)\n")))
        << info_file << ":\n" << text;
    EXPECT_EQ(m[1].str(), path) << info_file;
    const std::time_t when = parse_local(m[2].str());
    EXPECT_GE(when, started - 1) << text;
    EXPECT_LE(when, std::time(nullptr) + 1) << text;
}

}  // namespace

// Each kind of item lands in the home trash: files/<name> as it was (a link still a link,
// what it leads to untouched), info/<name>.trashinfo with the full path percent-encoded.
TEST(PresetsTrash, ItemsLandInTheHomeTrashWithTheirInfo) {
    Places places;
    const std::time_t started = std::time(nullptr);
    krl::test::write_file(places.jsfx / "Tape 50% é#1.txt", "jsfx");
    krl::test::write_file(places.presets / "tape/Warm.vstpreset", "warm");
    krl::test::write_file(places.scratch / "outside/keep.txt", "keep");
    KRL_REQUIRE_LINK(krl::test::make_folder_link(places.presets / "tape/Shared", places.scratch / "outside"));
    KRL_REQUIRE_LINK(krl::test::make_folder_link(places.vendor / "tape", places.scratch / "outside"));

    const json gone = invoke("delete_prefs", "tape", "Tape");
    EXPECT_EQ(gone, json::array({
                        {{"path", (places.jsfx / "Tape 50% é#1.txt").string()}, {"went", "trash"}},
                        {{"path", (places.vendor / "tape").string()}, {"went", "trash"}},
                        {{"path", (places.presets / "tape").string()}, {"went", "trash"}},
                    }));
    const fs::path files = places.trash / "files";
    EXPECT_EQ(krl::test::read_file(files / "Tape 50% é#1.txt"), "jsfx");
    EXPECT_TRUE(fs::is_symlink(files / "tape")) << "a link goes as a link";
    EXPECT_EQ(krl::test::read_file(files / "tape.2/Warm.vstpreset"), "warm") << "the second tape takes the next name";
    EXPECT_TRUE(fs::is_symlink(files / "tape.2/Shared"));
    EXPECT_EQ(krl::test::read_file(places.scratch / "outside/keep.txt"), "keep");
    EXPECT_FALSE(krl::platform::entry_exists(places.presets / "tape"));
    EXPECT_FALSE(krl::platform::entry_exists(places.vendor / "tape"));

    const std::string scratch = fs::canonical(places.scratch.path()).string();
    expect_info(places.trash / "info/Tape 50% é#1.txt.trashinfo",
                scratch + "/appdata/Kavrel/JSFX/Tape%2050%25%20%C3%A9%231.txt", started);
    expect_info(places.trash / "info/tape.trashinfo", scratch + "/appdata/Kavrel/tape", started);
    expect_info(places.trash / "info/tape.2.trashinfo", scratch + "/home/.vst3/presets/Kavrel/tape", started);
    // Only the account may look into a trash it made.
    EXPECT_EQ(fs::status(places.trash / "files").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(places.trash / "info").permissions() & fs::perms::all, fs::perms::owner_all);
}

// A name the trash holds already, or one whose info file another program has claimed, is
// left alone: the item takes the next free name.
TEST(PresetsTrash, NamesTakenInTheTrashAreLeftAlone) {
    Places places;
    places.env.set("XDG_DATA_HOME", (places.scratch / "data").string());
    const fs::path trash = places.scratch / "data/Trash";
    krl::test::write_file(trash / "files/tape.prefs", "trashed before");
    krl::test::write_file(trash / "info/tape.prefs.trashinfo", "[Trash Info]\nPath=/old/tape.prefs\nDeletionDate=2020-01-01T00:00:00\n");
    krl::test::write_file(trash / "info/tape.prefs.2.trashinfo", "claimed");
    krl::test::write_file(trash / "files/tape.prefs.3", "no info file");
    krl::test::write_file(places.vendor / "tape.prefs", "now");

    EXPECT_EQ(invoke("delete_prefs", "tape", ""), json::array({{{"path", (places.vendor / "tape.prefs").string()}, {"went", "trash"}}}));
    EXPECT_EQ(krl::test::read_file(trash / "files/tape.prefs.4"), "now");
    EXPECT_NE(krl::test::read_file(trash / "info/tape.prefs.4.trashinfo").find("\nPath=" + fs::canonical(places.vendor).string() + "/tape.prefs\n"),
              std::string::npos);
    EXPECT_EQ(krl::test::read_file(trash / "files/tape.prefs"), "trashed before");
    EXPECT_EQ(krl::test::read_file(trash / "info/tape.prefs.2.trashinfo"), "claimed");
    EXPECT_EQ(krl::test::read_file(trash / "files/tape.prefs.3"), "no info file");
    EXPECT_FALSE(fs::exists(trash / "info/tape.prefs.3.trashinfo")) << "a name whose move failed gives its info file up";
}

// With no trash that can take an item the items are deleted as before, and the listing
// says so beforehand.
TEST(PresetsTrash, WithoutAUsableTrashItemsAreDeleted) {
    const std::vector<std::pair<std::string, std::function<void(const fs::path& data)>>> cases = {
        {"the data folder is a file", [](const fs::path& data) { krl::test::write_file(data, "not a folder"); }},
        {"files/ is a file", [](const fs::path& data) {
             fs::create_directories(data / "Trash/info");
             krl::test::write_file(data / "Trash/files", "not a folder");
         }},
    };
    for (const auto& [what, make] : cases) {
        Places places;
        const fs::path data = places.scratch / "data";
        places.env.set("XDG_DATA_HOME", data.string());
        make(data);
        krl::test::write_file(places.presets / "tape/Warm.vstpreset", "warm");
        EXPECT_EQ(invoke("prefs_files", "tape", "")[0]["goes"], "deleted") << what;
        EXPECT_EQ(invoke("delete_prefs", "tape", ""), json::array({{{"path", (places.presets / "tape").string()}, {"went", "deleted"}}})) << what;
        EXPECT_FALSE(krl::platform::entry_exists(places.presets / "tape")) << what;
    }
}

// krl's own question and answer say whether the items can be taken back.
TEST(PresetsTrash, TheSubcommandSaysWhereTheItemsGo) {
    struct Case {
        bool trash_usable;
        std::string question, summary;
    };
    const std::vector<Case> cases = {
        {true, "Move these 2 items to the Trash? [y/N] ", "Moved 2 items to the Trash\n"},
        {false, "Delete these 2 items for good? [y/N] ", "Deleted 2 items\n"},
    };
    for (const auto& c : cases) {
        Places places;
        if (!c.trash_usable) {
            krl::test::write_file(places.scratch / "data", "not a folder");
            places.env.set("XDG_DATA_HOME", (places.scratch / "data").string());
        }
        krl::test::write_file(places.vendor / "tape.prefs", "x");
        krl::test::write_file(places.presets / "tape/Warm.vstpreset", "x");
        const auto run = krl::test::run_program({krl::test::built_program("krl").string(), "presets", "tape", "Tape", "--delete"}, "y\n");
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, c.question);
        EXPECT_EQ(run.out, (places.vendor / "tape.prefs").string() + "\n" + (places.presets / "tape").string() + "\n" + c.summary);
        EXPECT_EQ(fs::exists(places.trash / "files/tape.prefs"), c.trash_usable);
    }
}

// An item on another file system goes to that file system's own trash in its top folder,
// by rename and never by copying into the home trash; a shared .Trash is used only when it
// is a sticky folder and no link, and a trash folder only when it is the account's alone.
class PresetsOnAnotherFileSystem : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
        // Before any thread starts: the mounts stay in this test's own namespace.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "no private mount namespace: " << std::strerror(errno);
        top_ = scratch_ / "volume";
        fs::create_directories(top_);
        if (::mount("tmpfs", top_.c_str(), "tmpfs", 0, "size=16m,mode=0755") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
        mounted_ = true;
        top_ = fs::canonical(top_);
    }
    void TearDown() override {
        if (mounted_) ::umount2(top_.c_str(), MNT_DETACH);
    }

    ScratchDir scratch_;
    fs::path top_;
    bool mounted_ = false;
};

TEST_F(PresetsOnAnotherFileSystem, GoToThatFileSystemsTrash) {
    const std::string me = uid();
    struct Case {
        std::string what;
        std::function<void(const fs::path& top)> prepare;
        std::string trash;  // relative to the top folder; empty: deleted
    };
    const std::vector<Case> cases = {
        {"no trash yet: .Trash-<uid> is made", [](const fs::path&) {}, ".Trash-" + me},
        {"a sticky shared .Trash", [](const fs::path& top) {
             fs::create_directory(top / ".Trash");
             fs::permissions(top / ".Trash", fs::perms(01777));
         }, ".Trash/" + me},
        {"a shared .Trash without the sticky bit is passed over", [](const fs::path& top) {
             fs::create_directory(top / ".Trash");
             fs::permissions(top / ".Trash", fs::perms(0777));
         }, ".Trash-" + me},
        {"a shared .Trash that is a link is passed over", [](const fs::path& top) {
             fs::create_directory(top / "elsewhere");
             fs::permissions(top / "elsewhere", fs::perms(01777));
             fs::create_directory_symlink(top / "elsewhere", top / ".Trash");
         }, ".Trash-" + me},
        {"a .Trash-<uid> that is a link is not used", [me](const fs::path& top) {
             fs::create_directory(top / "planted");
             fs::create_directory_symlink(top / "planted", top / (".Trash-" + me));
         }, ""},
        {"a .Trash-<uid> others may write is not used", [me](const fs::path& top) {
             fs::create_directory(top / (".Trash-" + me));
             fs::permissions(top / (".Trash-" + me), fs::perms(0777));
         }, ""},
    };
    for (const auto& c : cases) {
        for (const auto& entry : fs::directory_iterator(top_)) fs::remove_all(entry.path());
        c.prepare(top_);
        Places places;
        places.env.set("APPDATA", (top_ / "appdata").string());
        krl::test::write_file(top_ / "appdata/Kavrel/tape.prefs", "prefs");
        const auto before = fs::exists(places.trash);

        const auto items = krl::prefs_details("tape", "");
        ASSERT_EQ(items.size(), 1u) << c.what;
        EXPECT_EQ(items[0].goes, c.trash.empty() ? krl::Removal::deletion : krl::Removal::trash) << c.what;
        const auto gone = krl::remove_prefs("tape", "");
        ASSERT_EQ(gone.size(), 1u) << c.what;
        EXPECT_EQ(gone[0].went, c.trash.empty() ? krl::Removal::deletion : krl::Removal::trash) << c.what;
        EXPECT_FALSE(fs::exists(top_ / "appdata/Kavrel/tape.prefs")) << c.what;
        EXPECT_EQ(fs::exists(places.trash), before) << c.what << ": nothing goes to the home trash";
        if (!c.trash.empty()) {
            const fs::path trash = top_ / c.trash;
            EXPECT_EQ(krl::test::read_file(trash / "files/tape.prefs"), "prefs") << c.what;
            // Inside the volume's own trash the path is written from its top folder.
            EXPECT_NE(krl::test::read_file(trash / "info/tape.prefs.trashinfo").find("\nPath=appdata/Kavrel/tape.prefs\n"),
                      std::string::npos) << c.what;
            EXPECT_EQ(fs::symlink_status(trash).permissions() & fs::perms::all, fs::perms::owner_all) << c.what;
        }
        // What a refused trash leads to stays empty.
        for (const char* planted : {"planted", "elsewhere"}) {
            if (fs::exists(top_ / planted)) EXPECT_TRUE(fs::is_empty(top_ / planted)) << c.what;
        }
    }
}

#endif  // !_WIN32

#ifdef _WIN32

// Items on a fixed disk go to its Recycle Bin through the shell, which takes them: the bin
// holds two more items after. (Under Wine the shell's bin is the desktop's trash of the
// Unix side, which Places keeps in the build folder.)
TEST(PresetsRecycleBin, ItemsGoToTheRecycleBin) {
    Places places;
    krl::test::write_file(places.vendor / "tape.prefs", "x");
    krl::test::write_file(places.presets / "tape/Warm.vstpreset", "x");
    const auto before = krl::platform::recycle_bin_items(places.vendor);
    if (!before) GTEST_SKIP() << "the shell tells nothing of this disk's Recycle Bin";
    for (const auto& item : krl::prefs_details("tape", "")) EXPECT_EQ(item.goes, krl::Removal::recycle_bin) << item.path;

    const auto gone = krl::remove_prefs("tape", "");
    ASSERT_EQ(gone.size(), 2u);
    for (const auto& item : gone) {
        EXPECT_EQ(item.went, krl::Removal::recycle_bin) << item.path;
        EXPECT_FALSE(krl::platform::entry_exists(fs::path(item.path))) << item.path;
    }
    EXPECT_GE(krl::platform::recycle_bin_items(places.vendor).value_or(0), *before + 2);
}

#endif  // _WIN32
