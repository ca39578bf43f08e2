// Unpacking real archives, including hostile ones: nothing may land outside the stage.
#include <gtest/gtest.h>

#include <algorithm>

#include "manager/install/unpack.hpp"
#include "platform/platform.hpp"
#include "support/archive_maker.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using krl::test::ArchiveEntry;
using krl::test::ArchiveFormat;
using E = krl::test::ArchiveEntry;

// Every path below the folder (links not followed), to see that nothing else changed.
std::set<std::string> listing(const fs::path& folder) {
    std::set<std::string> paths;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) paths.insert(it->path().string());
    return paths;
}

TEST(Unpack, UnpacksFoldersFilesAndInsideLinks) {
    krl::test::ScratchDir dir;
    auto entries = krl::test::bundle_entries("vise", "3.0.1");
    entries.push_back({E::folder, "vise.vst3/Contents/locked/", "", 0555});
    entries.push_back({E::file, "vise.vst3/Contents/locked/readme", "hello", 0444});
    // Links inside the bundle; Wine makes none, so there they are left to the test below.
    const bool links = !krl::test::running_under_wine();
    if (links) {
        entries.push_back({E::symlink, "vise.vst3/Contents/current", "x86_64-linux", 0});
        entries.push_back({E::symlink, "vise.vst3/Contents/up", "../Contents/Resources", 0});
    }
    for (auto format : {ArchiveFormat::zip, ArchiveFormat::tar}) {
        const auto stage = dir / (format == ArchiveFormat::zip ? "zip-stage" : "tar-stage");
        fs::create_directory(stage);
        auto with_hardlink = entries;
        if (format == ArchiveFormat::tar)
            with_hardlink.push_back({E::hardlink, "vise.vst3/again.so", "vise.vst3/Contents/x86_64-linux/vise.so", 0});
        krl::test::make_archive(dir / "release", with_hardlink, format);
        ASSERT_TRUE(krl::unpack_archive(dir / "release", stage));
        const auto bundle = stage / "vise.vst3";
        EXPECT_EQ(krl::test::read_file(bundle / "Contents/x86_64-linux/vise.so"), std::string(4096, 'P') + "3.0.1");
        if (links) {
            EXPECT_TRUE(krl::platform::is_link(bundle / "Contents/current"));
            EXPECT_EQ(krl::platform::final_path(bundle / "Contents/up"), krl::platform::final_path(bundle / "Contents/Resources"));
        }
        EXPECT_EQ(krl::test::read_file(bundle / "Contents/locked/readme"), "hello");
        // What the account unpacks it can move and remove later.
        EXPECT_NE(fs::status(bundle / "Contents/locked").permissions() & fs::perms::owner_write, fs::perms::none);
        if (format == ArchiveFormat::tar) {
            EXPECT_TRUE(fs::equivalent(bundle / "again.so", bundle / "Contents/x86_64-linux/vise.so"));
        }
    }
}

TEST(Unpack, RefusesEntriesThatWouldLandOutside) {
    krl::test::ScratchDir dir;
    const auto outside = dir / "outside";
    fs::create_directory(outside);
    krl::test::write_file(outside / "canary", "untouched");
    const std::string abs = outside.string();
    const auto good = krl::test::bundle_entries("vise", "1.0.0");
    auto with = [&good](std::vector<ArchiveEntry> extra) {
        auto all = good;
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    };
    struct Case {
        const char* why;
        std::vector<ArchiveEntry> entries;
        ArchiveFormat format;
    };
    const std::vector<Case> cases = {
        {"dot-dot", with({{E::file, "../outside/evil", "x", 0}}), ArchiveFormat::zip},
        {"dot-dot inside a name", with({{E::file, "vise.vst3/../../outside/evil", "x", 0}}), ArchiveFormat::zip},
        {"absolute", with({{E::file, abs + "/evil", "x", 0}}), ArchiveFormat::zip},
        {"absolute link", with({{E::symlink, "vise.vst3/out", abs, 0}}), ArchiveFormat::zip},
        {"climbing link", with({{E::symlink, "vise.vst3/out", "../../outside", 0}}), ArchiveFormat::zip},
        {"write through an outward link",
         {{E::symlink, "out", abs, 0}, {E::file, "out/evil", "x", 0}}, ArchiveFormat::tar},
        {"write through an inside link",
         with({{E::symlink, "lnk", "vise.vst3", 0}, {E::file, "lnk/evil", "x", 0}}), ArchiveFormat::tar},
        {"link that climbs through another link",
         with({{E::symlink, "here", ".", 0}, {E::symlink, "vise.vst3/away", "../here/..", 0}}), ArchiveFormat::tar},
        {"hard link to an outside file", with({{E::hardlink, "vise.vst3/h", abs + "/canary", 0}}), ArchiveFormat::tar},
        {"hard link that climbs", with({{E::hardlink, "vise.vst3/h", "../outside/canary", 0}}), ArchiveFormat::tar},
        {"fifo", with({{E::fifo, "vise.vst3/pipe", "", 0}}), ArchiveFormat::tar},
        {"device", with({{E::char_device, "vise.vst3/null", "", 0}}), ArchiveFormat::tar},
    };
    bool skipped_links = false;
    for (const auto& c : cases) {
        const bool has_link = std::any_of(c.entries.begin(), c.entries.end(),
                                          [](const ArchiveEntry& e) { return e.kind == E::symlink; });
        if (has_link && krl::test::running_under_wine()) {
            skipped_links = true;
            continue;
        }
        const auto stage = dir / "work" / "stage";
        krl::platform::remove_tree(dir / "work");
        fs::create_directories(stage);
        const auto before = listing(dir.path());
        krl::test::make_archive(dir / "work" / "release.zip", c.entries, c.format);
        const bool unpacked = krl::unpack_archive(dir / "work" / "release.zip", stage);
#ifdef _WIN32
        // Windows' tar drops a drive and leading separators and unpacks such a name inside the stage.
        const bool may_unpack = std::string_view(c.why) == "absolute";
#else
        const bool may_unpack = false;
#endif
        if (!may_unpack) {
            EXPECT_FALSE(unpacked) << c.why;
        }
        for (const auto& path : listing(dir.path())) {
            if (!before.count(path)) {
                EXPECT_EQ(path.rfind((dir / "work").string(), 0), 0u) << c.why << ": " << path << " was written";
            }
        }
        EXPECT_EQ(krl::test::read_file(outside / "canary"), "untouched") << c.why;
        EXPECT_FALSE(krl::platform::entry_exists(outside / "evil")) << c.why;
    }
    if (skipped_links) GTEST_SKIP() << "the cases with symbolic links were not run: Wine cannot make them";
}

TEST(Unpack, RefusesWhatIsNotAnArchive) {
    krl::test::ScratchDir dir;
    fs::create_directory(dir / "stage");
    krl::test::write_file(dir / "release.zip", "PK\x03\x04 this is not really a zip file at all");
    EXPECT_FALSE(krl::unpack_archive(dir / "release.zip", dir / "stage"));
    EXPECT_FALSE(krl::unpack_archive(dir / "absent.zip", dir / "stage"));
}

}  // namespace
