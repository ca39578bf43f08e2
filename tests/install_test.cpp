// Installing and uninstalling plug-ins for real: archives made here, served on loopback,
// placed into real folders.
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "manager/base/command_error.hpp"
#include "manager/catalogue/catalogue.hpp"
#include "manager/install/install.hpp"
#include "manager/install/plugin_folders.hpp"
#include "manager/install/uninstall.hpp"
#include "platform/platform.hpp"
#include "support/archive_maker.hpp"
#include "support/catalogue_records.hpp"
#include "support/digest.hpp"
#include "support/installed_oracle.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using krl::test::ArchiveEntry;
using krl::test::write_file;
using E = krl::test::ArchiveEntry;

using krl::test::sha256_hex;

// Takes a snapshot that two points in a test can compare. Files carry their contents, folders and
// links just their path, and the set sorts the lines, so the order in which the file system lists
// entries cannot matter. Paths are kept in full, so compare listings of the same folder.
std::set<std::string> listing(const fs::path& folder) {
    std::set<std::string> paths;
    // A missing folder gives an empty set; without this check the iterator's constructor would
    // throw.
    if (!fs::exists(folder)) return paths;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
        std::string line = it->path().string();
        // is_regular_file follows links, so a link to a file would pass for the file itself
        // without the second test.
        if (it->is_regular_file() && !it->is_symlink()) line += " = " + krl::test::read_file(it->path());
        paths.insert(line);
    }
    return paths;
}

class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The handler has to be registered before the server starts. It answers while the test's
        // own thread waits inside install, which is why the counter is atomic; files_ has no lock,
        // so change it between requests, not during one.
        server_.server().Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            ++downloads_;
            auto it = files_.find(req.matches[1]);
            // A name that was not put into files_ gives a 404, which is how a test arranges a
            // failed download.
            if (it == files_.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "application/zip");
        });
        server_.start();
        // Needed before any check for leftovers: work_folders_left iterates over this folder, and
        // the iterator throws if it does not exist.
        fs::create_directories(dir_ / "tmp");
        krl::test::use_runtime_dir(env_, dir_ / "run");
        // The system's temporary folder: TMPDIR on Linux, TMP on Windows.
        env_.set("TMPDIR", (dir_ / "tmp").string())
            .set("TMP", (dir_ / "tmp").string())
            .set("KRL_VST3_ROOT", root().string())
            .unset("KRL_VST3_DIR")
            .unset("KRL_AU_DIR");
    }

    // SetUp leaves this folder uncreated on purpose: one test checks that a refused install has
    // not made it, another checks the permissions an install gives it.
    fs::path root() const { return dir_ / "vst3"; }
    fs::path folder() const { return root() / "Kavrel Audio"; }

    // Publishes an archive and returns the release that describes it, with digest and size taken
    // from the very bytes served, so the result installs as it stands. A test wanting a failure
    // alters one field afterwards. The version goes into the release alone and need not agree with
    // the one inside the bundle. Reusing a name replaces the earlier archive.
    krl::Release serve(const std::string& name, const std::vector<ArchiveEntry>& entries,
                       const std::string& version = "1.2.3") {
        files_[name] = krl::test::archive_bytes(entries);
        krl::Release release;
        release.version = version;
        release.platform = std::string(krl::platform::platform_name());
        release.url = server_.url() + "/files/" + name;
        release.sha256 = sha256_hex(files_[name]);
        release.size = files_[name].size();
        return release;
    }

    // The notes, or the error text as the only element after "error: ".
    std::vector<std::string> install(const std::string& product, const krl::Release& release) {
        // Cleared for each install, so that a test can count the calls of the last one alone.
        progress_.clear();
        try {
            return krl::install_plugin(product, release, [this](std::uint64_t done, std::uint64_t total) {
                progress_.emplace_back(done, total);
            });
        } catch (const krl::CommandError& e) {
            // An error comes back in the same shape as the notes, so one comparison covers either
            // outcome. Exceptions of other types are not caught here and fail the test.
            return {std::string("error: ") + e.what()};
        }
    }

    // Install work folders, "kavrel-plugins-manager-" and a process id. (On Windows the
    // temporary folder is the account's own and holds its install locks as well.)
    bool work_folders_left() const {
        for (const auto& entry : fs::directory_iterator(dir_ / "tmp")) {
            const std::string name = entry.path().filename().string();
            // The prefix is 23 characters long, so name[23] is the first character after it; the
            // size test has to come first. A name such as kavrel-plugins-manager-4711 counts, one
            // with a letter in that place does not.
            if (name.rfind("kavrel-plugins-manager-", 0) == 0 && name.size() > 23 && std::isdigit(static_cast<unsigned char>(name[23])))
                return true;
        }
        return false;
    }

    krl::test::ScratchDir dir_;
    krl::test::EnvGuard env_;
    krl::test::LoopbackServer server_;
    std::map<std::string, std::string> files_;
    // Counts requests that reached the server, including those answered with 404, so zero shows
    // that a refusal came before any download.
    std::atomic<int> downloads_{0};
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress_;
};

TEST_F(InstallTest, PlacesTheBundleAndReplacesTheOldOne) {
    auto first = serve("v1.zip", krl::test::bundle_entries("vise", "1.0.0"), "1.0.0");
    EXPECT_EQ(install("vise", first), std::vector<std::string>{"VST3 1.0.0"});
    EXPECT_EQ(krl::installed_version(folder() / "vise.vst3"), "1.0.0");
    // Stops the test here if no progress was reported, since back() on an empty vector is
    // undefined.
    ASSERT_FALSE(progress_.empty());
    EXPECT_EQ(progress_.back(), std::make_pair(first.size, first.size));
    // Put into the placed bundle by hand and absent from the second archive. It would survive if
    // the new bundle were merged over the old one, so its absence later shows that the whole
    // folder was replaced.
    write_file(folder() / "vise.vst3" / "Contents" / "old-only.txt", "from 1.0.0");

    auto entries = krl::test::bundle_entries("vise", "2.0.0");
    entries.push_back({E::file, "vise.vst3/Contents/Resources/big.bin", std::string(300000, 'b'), 0});
    auto second = serve("v2.zip", entries, "2.0.0");
    EXPECT_EQ(install("vise", second), std::vector<std::string>{"VST3 2.0.0"});
    EXPECT_EQ(krl::installed_version(folder() / "vise.vst3"), "2.0.0");
    EXPECT_FALSE(fs::exists(folder() / "vise.vst3" / "Contents" / "old-only.txt"));
    EXPECT_EQ(fs::file_size(folder() / "vise.vst3" / "Contents" / "Resources" / "big.bin"), 300000u);
    // One report for each block of 65536 bytes, with a last partial block counted too: a download
    // of 70000 bytes gives (70000 + 65535) / 65536 = 2.
    EXPECT_EQ(progress_.size(), (second.size + 65535) / 65536);
    // Nothing beside the bundle: no set-aside copy, no write test file.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"vise.vst3"});
    EXPECT_FALSE(work_folders_left());
}

TEST_F(InstallTest, WhatTheArchiveHoldsDecidesTheNotes) {
    auto au = [](const std::string& id) {
        return std::vector<ArchiveEntry>{{E::folder, id + ".component/", "", 0},
                                         {E::file, id + ".component/Contents/Info.plist", "x", 0}};
    };
    auto both = krl::test::bundle_entries("tilt", "1.2.0");
    // This archive offers both formats, yet its expected notes name VST3 alone, and the loop
    // checks that no component folder was placed.
    for (auto& e : au("tilt")) both.push_back(e);
    struct Case {
        const char* why;
        std::vector<ArchiveEntry> entries;
        std::vector<std::string> notes;
    };
    // The first three archives hold no tilt.vst3 at their top level and are refused. In the last,
    // the bundle says 1.2.0 and the release 1.2.3: the note repeats the release's version.
    const std::vector<Case> cases = {
        {"bundle inside another folder", krl::test::bundle_entries("tilt", "1.2.0", "release/"),
         {"error: the download has no tilt plug-in"}},
        {"only an AU bundle", au("tilt"), {"error: the download has no tilt plug-in"}},
        {"another product's bundle", krl::test::bundle_entries("vise", "1.2.0"),
         {"error: the download has no tilt plug-in"}},
        {"VST3 and AU", both, {"VST3 1.2.3"}},
    };
    for (const auto& c : cases) {
        // Each case starts without a plug-in folder, so nothing placed by an earlier one can
        // satisfy or spoil its checks.
        krl::platform::remove_tree(root());  // never into a link's target
        EXPECT_EQ(install("tilt", serve("t.zip", c.entries)), c.notes) << c.why;
        EXPECT_FALSE(fs::exists(folder() / "tilt.component")) << c.why;
        EXPECT_FALSE(work_folders_left()) << c.why;
    }
}

TEST_F(InstallTest, LeavesADevelopmentLinkAlone) {
    fs::create_directories(dir_ / "build" / "Contents");
    write_file(dir_ / "build" / "Contents" / "mine.txt", "developer's build");
    fs::create_directories(folder());
    KRL_REQUIRE_LINK(krl::test::make_folder_link(folder() / "vise.vst3", dir_ / "build"));
    EXPECT_EQ(install("vise", serve("v.zip", krl::test::bundle_entries("vise", "2.0.0"))),
              std::vector<std::string>{"VST3: a development link, left alone"});
    EXPECT_TRUE(krl::platform::is_link(folder() / "vise.vst3"));
    EXPECT_EQ(krl::test::read_file(folder() / "vise.vst3" / "Contents" / "mine.txt"), "developer's build");
    EXPECT_EQ(krl::test::read_file(dir_ / "build" / "Contents" / "mine.txt"), "developer's build");
    // The two entries are the Contents folder and mine.txt; a third would mean that the install
    // had written through the link.
    EXPECT_EQ(listing(dir_ / "build").size(), 2u);
}

TEST_F(InstallTest, RemovesTheBundleOfTheOlderLayout) {
    write_file(root() / "vise.vst3" / "Contents" / "Resources" / "moduleinfo.json",
               R"({"Vendor": "Kavrel Audio", "Version":"0.9"})");
    write_file(root() / "other.vst3" / "Contents" / "Resources" / "moduleinfo.json",
               R"({"Vendor": "Kavrel Audio", "Version":"5"})");
    EXPECT_EQ(install("vise", serve("v.zip", krl::test::bundle_entries("vise", "1.0.0"))),
              std::vector<std::string>{"VST3 1.2.3"});
    EXPECT_FALSE(fs::exists(root() / "vise.vst3"));
    EXPECT_TRUE(fs::exists(root() / "other.vst3"));
    EXPECT_EQ(krl::installed_version(folder() / "vise.vst3"), "1.0.0");
}

TEST_F(InstallTest, FailuresLeaveThePluginFolderAsItWas) {
    auto installed = serve("good.zip", krl::test::bundle_entries("vise", "1.0.0"), "1.0.0");
    ASSERT_EQ(install("vise", installed), std::vector<std::string>{"VST3 1.0.0"});
    // Taken after a good install, so each failing case must preserve a working 1.0.0 bundle,
    // contents included, and not merely an empty folder.
    const auto before = listing(root());

    auto damaged = serve("d.zip", krl::test::bundle_entries("vise", "2.0.0"));
    // The served bytes stay intact and just the expected digest is wrong, so the checksum
    // comparison is what has to stop this install.
    damaged.sha256 = sha256_hex("something else");
    auto missing = installed;
    missing.url = server_.url() + "/files/absent.zip";
    files_["junk.zip"] = "PK\x03\x04 not an archive";
    auto junk = installed;
    junk.url = server_.url() + "/files/junk.zip";
    // The digest matches the junk, which lets it pass the checksum and fail at unpacking instead.
    junk.sha256 = sha256_hex(files_["junk.zip"]);
    auto outside = krl::test::bundle_entries("vise", "2.0.0");
    // Seen from a work folder directly inside tmp, two steps up is the scratch folder, so this
    // path would lead into the bundle that is already installed.
    outside.push_back({E::file, "../../vst3/Kavrel Audio/vise.vst3/evil", "x", 0});
    auto escaping_link = krl::test::bundle_entries("vise", "2.0.0");
    // The link's target is the real plug-in folder, given as an absolute path outside the place of
    // unpacking.
    escaping_link.push_back({E::symlink, "vise.vst3/Contents/escape", folder().string(), 0});

    std::vector<std::tuple<const char*, krl::Release, std::string>> cases = {
        {"checksum", damaged, "error: the download is damaged (checksum): try again"},
        {"404", missing, "error: download failed (The requested URL returned error: 404)"},
        {"not an archive", junk, "error: cannot unpack the download"},
        {"climbing entry", serve("o.zip", outside), "error: cannot unpack the download"},
    };
    // Wine makes no links, so the link never reaches the stage and the bundle installs.
    if (!krl::test::running_under_wine())
        cases.push_back({"link out of the stage", serve("l.zip", escaping_link), "error: cannot unpack the download"});
    for (const auto& [why, release, error] : cases) {
        EXPECT_EQ(install("vise", release), std::vector<std::string>{error}) << why;
        // Compared after every case, so a change made by one failure is reported under its own
        // name.
        EXPECT_EQ(listing(root()), before) << why;
        EXPECT_FALSE(work_folders_left()) << why;
    }
}

// Takes the record of the entry `name` out of a zip's central directory (a small zip: no
// zip64 records), with the end record's counts and size to match. False when the entry is
// not there.
bool drop_from_directory(std::string& zip, const std::string& name) {
    const auto u16 = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(zip[at]) | static_cast<unsigned char>(zip[at + 1]) << 8);
    };
    const auto put16 = [&](std::size_t at, std::size_t value) {
        zip[at] = static_cast<char>(value & 0xff);
        zip[at + 1] = static_cast<char>(value >> 8);
    };
    const auto end = zip.rfind(std::string("PK\x05\x06", 4));
    if (end == std::string::npos) return false;
    for (auto at = zip.find(std::string("PK\x01\x02", 4)); at < end; at = zip.find(std::string("PK\x01\x02", 4), at + 1)) {
        const std::size_t record = 46 + u16(at + 28) + u16(at + 30) + u16(at + 32);
        if (zip.compare(at + 46, u16(at + 28), name) != 0) continue;
        zip.erase(at, record);
        const auto moved_end = end - record;
        put16(moved_end + 8, u16(moved_end + 8) - 1);
        put16(moved_end + 10, u16(moved_end + 10) - 1);
        const std::uint32_t size = static_cast<unsigned char>(zip[moved_end + 12]) |
                                   static_cast<unsigned char>(zip[moved_end + 13]) << 8 |
                                   static_cast<unsigned char>(zip[moved_end + 14]) << 16 |
                                   static_cast<std::uint32_t>(static_cast<unsigned char>(zip[moved_end + 15])) << 24;
        const std::uint32_t new_size = size - static_cast<std::uint32_t>(record);
        for (int i = 0; i < 4; ++i) zip[moved_end + 12 + i] = static_cast<char>((new_size >> (8 * i)) & 0xff);
        return true;
    }
    return false;
}

// A release is unpacked as it downloads, by the entries' own headers; once its checksum
// matched, what was unpacked is held against the archive's central directory, which is what
// the archive says it holds. An archive whose directory names another file than its entry
// is refused (it would have placed the entry's file); links, which only the directory marks,
// and a release that unpacks to more than the stream may write before the checksum is
// known, are unpacked from the verified file and install as before.
TEST_F(InstallTest, AStreamedUnpackIsHeldToTheArchivesCentralDirectory) {
    auto installed = serve("good.zip", krl::test::bundle_entries("vise", "1.0.0"), "1.0.0");
    ASSERT_EQ(install("vise", installed), std::vector<std::string>{"VST3 1.0.0"});
    const auto before = listing(root());

    // An entry whose record is taken out of the central directory: the archive no longer
    // holds it, though its header and data are still there for a stream to read.
    auto entries = krl::test::bundle_entries("vise", "2.0.0");
    entries.push_back({E::file, "vise.vst3/Contents/hidden", "not in the directory", 0});
    auto hiding = serve("hiding.zip", entries, "2.0.0");
    std::string& bytes = files_["hiding.zip"];
    ASSERT_TRUE(drop_from_directory(bytes, "vise.vst3/Contents/hidden"));
    hiding.sha256 = sha256_hex(bytes);
    EXPECT_EQ(install("vise", hiding), std::vector<std::string>{"error: cannot unpack the download"});
    EXPECT_EQ(listing(root()), before);
    EXPECT_FALSE(work_folders_left());

    struct Case {
        const char* why;
        std::vector<ArchiveEntry> entries;
        fs::path check;  // below the bundle
    };
    std::vector<Case> cases;
    auto large = krl::test::bundle_entries("vise", "3.0.0");
    // 80 MiB of zeros: past the 64 MiB a stream of a small release may write.
    large.push_back({E::file, "vise.vst3/Contents/zeros", "", 0, std::uint64_t{80} << 20});
    cases.push_back({"past the stream's bound", large, "Contents/zeros"});
    if (!krl::test::running_under_wine()) {
        auto linked = krl::test::bundle_entries("vise", "3.0.0");
        linked.push_back({E::symlink, "vise.vst3/Contents/current", "x86_64-linux", 0});
        cases.push_back({"a link", linked, "Contents/current/vise.so"});
    }
    for (const auto& c : cases) {
        EXPECT_EQ(install("vise", serve("c.zip", c.entries, "3.0.0")), std::vector<std::string>{"VST3 3.0.0"}) << c.why;
        const auto placed = folder() / "vise.vst3" / c.check;
        EXPECT_TRUE(fs::exists(placed)) << c.why;
        if (c.check == "Contents/zeros") {
            EXPECT_EQ(fs::file_size(placed), 0u + (std::uint64_t{80} << 20));
        } else {
            EXPECT_EQ(fs::read_symlink(folder() / "vise.vst3/Contents/current"), "x86_64-linux") << c.why;
        }
        EXPECT_FALSE(work_folders_left()) << c.why;
    }
}

TEST_F(InstallTest, IdsThatCannotNameABundleAreRefusedFirst) {
    // The release itself is good, which leaves the id as the sole reason for a refusal.
    auto release = serve("v.zip", krl::test::bundle_entries("vise", "1.0.0"));
    // The length 5 is given because a string built from the literal alone would end at the zero
    // byte and become the harmless "vi". The name of 300 characters exceeds the 255 that common
    // file systems allow.
    const std::vector<std::string> ids = {"",    ".",   "..", "../vise", "a/b", "a\\b", "c:x", std::string("vi\0se", 5),
                                          std::string(300, 'v')};
    for (const auto& id : ids) {
        EXPECT_EQ(install(id, release), std::vector<std::string>{"error: no such product"}) << id;
        try {
            krl::uninstall_plugin(id);
            // Reached just when uninstall_plugin returns without throwing.
            ADD_FAILURE() << "uninstall accepted " << id;
        } catch (const krl::CommandError& e) {
            EXPECT_STREQ(e.what(), "no such product");
        }
    }
    // Shows that the id is checked before anything is fetched; the next two checks show that it
    // also comes before any folder is made.
    EXPECT_EQ(downloads_, 0);
    EXPECT_FALSE(work_folders_left());
    EXPECT_FALSE(fs::exists(root()));
}

// Unpacked on another file system than the plug-in folder (a tmpfs /tmp is common), the
// bundle cannot be renamed into place and is copied. (That a copy which fails puts the old
// bundle back is shown by fault_test's full plug-in folder.)
TEST_F(InstallTest, CopiesAcrossFileSystemsWithLinksAsLinks) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a second volume for the temporary folder, and links Wine cannot make";
#endif
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm to unpack on another file system";
    krl::test::ScratchDir shm_parent;  // only to learn a unique name
    const auto shm = fs::path("/dev/shm") / shm_parent.path().filename();
    fs::create_directories(shm);
    // Overrides the folder chosen in SetUp. work_folders_left still looks at the old one, so this
    // test checks for leftovers by asking whether shm is empty.
    env_.set("TMPDIR", shm.string());
    // Removes the folder on every way out of the test, as it lies outside the scratch folder and
    // would otherwise stay in shared memory.
    struct Cleanup {
        fs::path path;
        ~Cleanup() { fs::remove_all(path); }
    } cleanup{shm};

    EXPECT_EQ(install("vise", serve("a.zip", krl::test::bundle_entries("vise", "1.0.0"), "1.0.0")),
              std::vector<std::string>{"VST3 1.0.0"});
    EXPECT_EQ(krl::installed_version(folder() / "vise.vst3"), "1.0.0");
    // The copy keeps each file's permissions (the plug-in's binary stays executable).
    EXPECT_EQ(fs::status(folder() / "vise.vst3/Contents/x86_64-linux/vise.so").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(folder() / "vise.vst3/Contents/Resources/moduleinfo.json").permissions(), fs::perms(0644));

    // Links inside the bundle, to a folder and to nothing, stay links that point where they
    // did: the copy never turns them into what they point to, nor fails on them.
    auto linked = krl::test::bundle_entries("vise", "2.0.0");
    // A relative target is resolved from the folder holding the link, here Contents, so it remains
    // valid once the bundle has moved.
    linked.push_back({E::symlink, "vise.vst3/Contents/Current", "x86_64-linux", 0});
    linked.push_back({E::symlink, "vise.vst3/Contents/zz-broken", "missing-file", 0});
    EXPECT_EQ(install("vise", serve("b.zip", linked, "2.0.0")), std::vector<std::string>{"VST3 2.0.0"});
    EXPECT_EQ(krl::installed_version(folder() / "vise.vst3"), "2.0.0");
    EXPECT_EQ(fs::read_symlink(folder() / "vise.vst3/Contents/Current"), "x86_64-linux");
    // Reads the link itself; fs::exists would follow it to the absent file and answer false even
    // though the link was kept.
    EXPECT_EQ(fs::read_symlink(folder() / "vise.vst3/Contents/zz-broken"), "missing-file");
    // This path passes through the link, so it shows that Current also leads to the right folder
    // in its new place.
    EXPECT_TRUE(fs::exists(folder() / "vise.vst3/Contents/Current/vise.so"));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"vise.vst3"});
    EXPECT_TRUE(fs::is_empty(shm));
}

#ifndef _WIN32
// A plug-in is for every account on the computer: whatever modes the archive gives and
// whatever the umask, everyone may read its files and search its folders, and nobody but
// the owner may change them.
TEST_F(InstallTest, PlacedBundlesAreReadableByEveryoneAndWritableByTheOwnerAlone) {
    auto closed = krl::test::bundle_entries("vise", "1.0.0");
    // Closes everything to other accounts: 0700 for folders and the .so binary, 0600 for the
    // remaining files.
    for (auto& entry : closed) entry.mode = entry.kind == E::folder ? 0700 : entry.name.ends_with(".so") ? 0700 : 0600;
    // Added after the loop to keep its mode, which errs the other way: 0666 lets everyone write
    // and has to end as 0644.
    closed.push_back({E::file, "vise.vst3/Contents/Resources/shared.txt", "x", 0666});
    // With 077 a folder requested as 0755 would come out as 0700. The mask belongs to the whole
    // process, so it is put back before the ASSERT, which could leave the test early.
    const mode_t old_umask = ::umask(077);
    const auto notes = install("vise", serve("closed.zip", closed, "1.0.0"));
    ::umask(old_umask);
    ASSERT_EQ(notes, std::vector<std::string>{"VST3 1.0.0"});
    for (const auto& entry : std::vector<fs::path>{root(), folder()})
        EXPECT_EQ(fs::status(entry).permissions(), fs::perms(0755)) << entry;
    for (fs::recursive_directory_iterator it(folder() / "vise.vst3"), end; it != end; ++it) {
        const auto mode = it->symlink_status().permissions();
        // Execute permission is expected on folders and .so files alone: vise.so goes from 0700 to
        // 0755, moduleinfo.json from 0600 to 0644.
        const auto expected = it->is_directory() || it->path().extension() == ".so" ? fs::perms(0755) : fs::perms(0644);
        EXPECT_EQ(mode, expected) << it->path();
    }
}
#endif

// The VST3 root is shared by every vendor: a bundle there named like one of ours whose own
// files name another vendor is theirs, and neither an install nor an uninstall removes it.
// The VST3 root is every vendor's: a bundle there of one of our names is removed, after an
// install and by an uninstall, only when its own files name us; a namesake without
// moduleinfo.json (common among older plug-ins), or one whose moduleinfo names no vendor
// or another, stays, and so does a link to such a build.
TEST_F(InstallTest, RemovesFromTheOlderLayoutOnlyWhatIsPositivelyOurs) {
    const auto moduleinfo = [](const fs::path& bundle, const std::string& text) {
        write_file(bundle / "Contents" / "Resources" / "moduleinfo.json", text);
    };
    struct Case {
        const char* why;
        std::function<std::string(const fs::path&)> arrange;  // "" or why a link cannot be made
        bool ours;
    };
    const std::vector<Case> cases = {
        {"another vendor",
         [&](const fs::path& b) {
             moduleinfo(b, "{\n  \"Vendor\" : \"Someone Else\",\n  \"Version\": \"7.0\"\n}");
             return std::string();
         },
         false},
        {"no moduleinfo.json",
         [](const fs::path& b) {
             write_file(b / "Contents" / "Info.plist", "<plist/>");
             return std::string();
         },
         false},
        {"a moduleinfo that names no vendor",
         [&](const fs::path& b) {
             moduleinfo(b, R"({"Version": "7.0"})");
             return std::string();
         },
         false},
        {"a link to a build without moduleinfo.json",
         [this](const fs::path& b) {
             write_file(dir_ / "theirs" / "Contents" / "x", "x");
             return krl::test::make_folder_link(b, dir_ / "theirs");
         },
         false},
        {"ours",
         [&](const fs::path& b) {
             moduleinfo(b, R"({"Vendor": "Kavrel Audio", "Version": "0.9"})");
             return std::string();
         },
         true},
        {"a link to a build of ours",
         [&](const fs::path& b) {
             moduleinfo(dir_ / "ours", R"({"vendor":"KAVREL"})");
             return krl::test::make_folder_link(b, dir_ / "ours");
         },
         true},
    };
    for (const bool by_uninstall : {false, true}) {
        for (const auto& c : cases) {
            const auto bundle = root() / "vise.vst3";
            krl::platform::remove_tree(root());
            krl::platform::remove_tree(dir_ / "theirs");
            krl::platform::remove_tree(dir_ / "ours");
            fs::create_directories(root());
            if (!c.arrange(bundle).empty()) continue;  // Wine makes no links
            const std::vector<std::string> expected =
                by_uninstall ? (c.ours ? std::vector<std::string>{"VST3 removed", "VST3 removed"}
                                       : std::vector<std::string>{"VST3 removed"})
                             : std::vector<std::string>{"VST3 1.2.3"};
            if (by_uninstall) {
                write_file(folder() / "vise.vst3" / "Contents" / "x", "x");
                EXPECT_EQ(krl::uninstall_plugin("vise"), expected) << c.why;
            } else {
                EXPECT_EQ(install("vise", serve("v.zip", krl::test::bundle_entries("vise", "1.0.0"))), expected) << c.why;
            }
            EXPECT_EQ(krl::platform::entry_exists(bundle), !c.ours) << c.why << (by_uninstall ? ", uninstall" : ", install");
            // A link is never followed into what it points to.
            if (fs::exists(dir_ / "theirs")) {
                EXPECT_EQ(krl::test::read_file(dir_ / "theirs" / "Contents" / "x"), "x");
            }
            if (fs::exists(dir_ / "ours")) {
                EXPECT_TRUE(fs::exists(dir_ / "ours" / "Contents" / "Resources" / "moduleinfo.json"));
            }
        }
    }

    struct Vendor {
        std::string text;
        bool another, ours;  // neither when no vendor is named
    };
    const std::vector<Vendor> vendors = {
        {R"({"Vendor": "Someone Else"})", true, false},
        {R"({"vendor":"Kavrel Audio"})", false, true},
        {R"({"VENDOR" :  "KAVREL"})", false, true},
        {R"({"Name": "vendor", "Vendor": "Other"})", true, false},
        {R"({"Version": "1"})", false, false},
        {"not json at all", false, false},
    };
    for (const auto& v : vendors) {
        EXPECT_EQ(krl::names_another_vendor(v.text), v.another) << v.text;
        EXPECT_EQ(krl::names_our_vendor(v.text), v.ours) << v.text;
    }
}

TEST_F(InstallTest, UninstallRemovesBundlesAndLeavesLinks) {
    struct Case {
        const char* why;
        std::function<void()> arrange;
        std::vector<std::string> notes;
    };
    const auto bundle = [](const fs::path& p) {
        write_file(p / "Contents" / "x", "x");
        write_file(p / "Contents" / "Resources" / "moduleinfo.json", R"({"Vendor": "Kavrel Audio"})");
    };
    const std::vector<Case> cases = {
        {"nothing installed", [] {}, {}},
        {"VST3 folder only", [&] { bundle(folder() / "vise.vst3"); }, {"VST3 removed"}},
        {"legacy first",
         [&] {
             bundle(folder() / "vise.vst3");
             bundle(root() / "vise.vst3");
         },
         {"VST3 removed", "VST3 removed"}},
        {"AU bundle beside the VST3 one",
         [&] {
             bundle(folder() / "vise.component");
             bundle(folder() / "vise.vst3");
         },
         {"VST3 removed", "AU removed"}},
    };
    bundle(dir_ / "build");
    for (const auto& c : cases) {
        krl::platform::remove_tree(root());  // never into a link's target
        c.arrange();
        try {
            EXPECT_EQ(krl::uninstall_plugin("vise"), c.notes) << c.why;
        } catch (const krl::CommandError& e) {
            ADD_FAILURE() << c.why << ": " << e.what();
        }
        EXPECT_FALSE(fs::exists(root() / "vise.vst3")) << c.why;
        EXPECT_FALSE(fs::exists(folder() / "vise.component")) << c.why;
        EXPECT_EQ(krl::test::read_file(dir_ / "build" / "Contents" / "x"), "x") << c.why;
    }
    // With KRL_VST3_DIR set the root is not looked at.
    krl::platform::remove_tree(root());
    bundle(root() / "vise.vst3");
    env_.set("KRL_VST3_DIR", folder().string());
    EXPECT_EQ(krl::uninstall_plugin("vise"), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(root() / "vise.vst3"));
}

TEST_F(InstallTest, UninstallLeavesADevelopmentLinkAndRemovesAnOlderOneAsALink) {
    write_file(dir_ / "build" / "Contents" / "x", "x");
    write_file(dir_ / "build" / "Contents" / "Resources" / "moduleinfo.json", R"({"Vendor": "Kavrel Audio"})");
    fs::create_directories(folder());
    KRL_REQUIRE_LINK(krl::test::make_folder_link(folder() / "vise.vst3", dir_ / "build"));
    EXPECT_EQ(krl::uninstall_plugin("vise"), std::vector<std::string>{"VST3: a development link, left alone"});
    EXPECT_TRUE(krl::platform::is_link(folder() / "vise.vst3"));

    krl::platform::remove_tree(root());
    fs::create_directories(root());
    KRL_REQUIRE_LINK(krl::test::make_folder_link(root() / "vise.vst3", dir_ / "build"));
    EXPECT_EQ(krl::uninstall_plugin("vise"), std::vector<std::string>{"VST3 removed"});
    EXPECT_FALSE(krl::platform::entry_exists(root() / "vise.vst3"));
    EXPECT_EQ(krl::test::read_file(dir_ / "build" / "Contents" / "x"), "x");
}

// What a killed install or uninstall left half done in the plug-in folder is settled by the
// readers of what is installed (the lookup by path and the one-pass scan) before they read,
// and by the next install: a bundle set aside with nothing at its name comes back, one set
// aside behind a whole bundle goes, a bundle being written or being removed goes, and so does
// the write test's file. Names of this process (still running) stay.
TEST_F(InstallTest, ReadersAndTheNextRunSettleWhatAKilledRunLeft) {
    const std::string dead = "999999937";  // no such process (Windows' ids are multiples of 4)
    const std::string alive = std::to_string(krl::platform::process_id());
    const auto bundle = [](const fs::path& b, const std::string& version) {
        write_file(b / "Contents" / "Resources" / "moduleinfo.json",
                   R"({"Vendor": "Kavrel Audio", "Version": ")" + version + R"("})");
    };
    const auto arrange = [&] {
        krl::platform::remove_tree(root());
        bundle(folder() / (".vise.vst3.previous-" + dead), "1.0.0");  // nothing at its name
        bundle(folder() / "tilt.vst3", "2.0.0");
        bundle(folder() / (".tilt.vst3.previous-" + dead), "1.0.0");  // behind a whole bundle
        bundle(folder() / (".tilt.vst3.incoming-" + dead), "3.0.0");
        bundle(folder() / (".ember.vst3.removing-" + dead), "1.0.0");
        write_file(folder() / (".kavrel-write-test-" + dead + "-00ff"), "");
        bundle(folder() / (".ember.vst3.incoming-" + alive), "4.0.0");
        write_file(folder() / (".kavrel-write-test-" + alive + "-00ff"), "");
    };
    const std::set<std::string> settled = {"vise.vst3", "tilt.vst3", ".ember.vst3.incoming-" + alive,
                                           ".kavrel-write-test-" + alive + "-00ff"};
    const auto names = [this] {
        std::set<std::string> found;
        for (const auto& e : fs::directory_iterator(folder())) found.insert(e.path().filename().string());
        return found;
    };
    const auto dirs = krl::plugin_dirs();
    arrange();
    EXPECT_EQ(krl::test::find_installed("vise", dirs)[krl::kVst3Format].all, "1.0.0");
    EXPECT_EQ(names(), settled);
    arrange();
    const krl::InstalledScan scan(dirs);
    EXPECT_EQ(scan.find("vise")[krl::kVst3Format].all, "1.0.0");
    EXPECT_EQ(scan.find("tilt")[krl::kVst3Format].all, "2.0.0");
    EXPECT_EQ(scan.find("ember")[krl::kVst3Format].all, std::nullopt);
    EXPECT_EQ(names(), settled);
    arrange();
    EXPECT_EQ(install("tilt", serve("t.zip", krl::test::bundle_entries("tilt", "3.1.0"))),
              std::vector<std::string>{"VST3 1.2.3"});
    EXPECT_EQ(names(), settled);
    EXPECT_EQ(krl::installed_version(folder() / "vise.vst3"), "1.0.0");
    EXPECT_EQ(krl::installed_version(folder() / "tilt.vst3"), "3.1.0");
    arrange();
    EXPECT_EQ(krl::uninstall_plugin("vise"), std::vector<std::string>{"VST3 removed"});
    std::set<std::string> after_uninstall = settled;
    after_uninstall.erase("vise.vst3");
    EXPECT_EQ(names(), after_uninstall);
}

// A placed bundle's top folder and its version files carry the time of placing, whatever
// times the archive holds (here a fixed date of 2023), so that a host that rescans on a
// changed time sees the update; the other files keep the archive's times.
TEST_F(InstallTest, APlacedBundleCarriesTheTimeOfPlacing) {
    auto entries = krl::test::bundle_entries("vise", "2.0.0");
    entries.push_back({E::file, "vise.vst3/Contents/Info.plist", "<plist/>", 0});
    const auto before = fs::file_time_type::clock::now() - std::chrono::seconds(2);
    ASSERT_EQ(install("vise", serve("v.zip", entries)), std::vector<std::string>{"VST3 1.2.3"});
    const auto bundle = folder() / "vise.vst3";
    for (const auto& stamped : {bundle, bundle / "Contents" / "Info.plist", bundle / "Contents" / "Resources" / "moduleinfo.json"})
        EXPECT_GE(fs::last_write_time(stamped), before) << stamped;
    EXPECT_LT(fs::last_write_time(bundle / "Contents" / "x86_64-linux" / "vise.so"), before);
}

TEST_F(InstallTest, KrlSendsProgressEventsAndRefusesABadReleaseFirst) {
    auto entries = krl::test::bundle_entries("vise", "1.0.0");
    entries.push_back({E::file, "vise.vst3/Contents/data.bin", std::string(150000, 'd'), 0});
    const auto release = serve("v.zip", entries, "1.0.0");
    // This variable hides the namespace of the same name, yet krl::test below still compiles: in
    // front of :: the language looks up just namespaces, types and templates.
    const auto krl = krl::test::built_program("krl").string();
    nlohmann::json args = {{"product", "vise"}, {"release", krl::release_to_json(release)}};
    const auto run = krl::test::run_program({krl, "invoke", "--events", "install", args.dump()});
    ASSERT_EQ(run.status, 0) << run.err;
    // Standard output carries the notes alone, as a JSON array; the events go to standard error,
    // one on each line, so the two can be read apart.
    EXPECT_EQ(run.out, "[\"VST3 1.0.0\"]\n");
    std::istringstream lines(run.err);
    std::string line, last;
    int events = 0;
    while (std::getline(lines, line)) {
        ++events;
        last = line;
    }
    EXPECT_EQ(events, static_cast<int>((release.size + 65535) / 65536));
    // Compared as exact text, so the order of members matters: done, product, total, the
    // alphabetical order in which nlohmann::json writes them.
    EXPECT_EQ(last, R"({"event":"install-progress","payload":{"done":)" + std::to_string(release.size) +
                        R"(,"product":"vise","total":)" + std::to_string(release.size) + "}}");

    // The successful install above has raised the count; from zero, the final check shows that
    // none of the refused calls fetched anything.
    downloads_ = 0;
    // In turn: a release lacking most members, one that gives size twice, and arguments without a
    // product.
    for (const auto& bad : {R"({"product":"vise","release":{"version":"1"}})",
                            R"({"product":"vise","release":{"size":1,"size":1}})", R"({"release":{}})"}) {
        const auto refused = krl::test::run_program({krl, "invoke", "install", bad});
        EXPECT_EQ(refused.status, 1) << bad;
        // rfind with position 0 can match at the start alone, so this tests for a prefix; the
        // detail after it is left open.
        EXPECT_EQ(refused.err.rfind("invalid arguments for command install: ", 0), 0u) << refused.err;
    }
    auto repeated = args;
    const auto text = repeated.dump();
    // A json object cannot hold a name twice, so the repeat is spliced into the text. Release
    // sorts after product, hence the text ends in two braces, closing release and then the
    // arguments; cutting both and adding them again puts the second version inside release.
    const auto with_repeat = text.substr(0, text.size() - 2) + R"(,"version":"9"}})";  // release holds version twice
    EXPECT_EQ(krl::test::run_program({krl, "invoke", "install", with_repeat}).status, 1);
    EXPECT_EQ(downloads_, 0);
}

}  // namespace
