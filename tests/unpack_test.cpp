// Unpacking real archives, including hostile ones: nothing may land outside the stage.
#include <gtest/gtest.h>

#include "archive_maker.hpp"
#include "test_support.hpp"
#include "unpack.hpp"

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
    entries.push_back({E::symlink, "vise.vst3/Contents/current", "x86_64-linux", 0});
    entries.push_back({E::symlink, "vise.vst3/Contents/up", "../Contents/Resources", 0});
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
        EXPECT_TRUE(fs::is_symlink(bundle / "Contents/current"));
        EXPECT_EQ(fs::read_symlink(bundle / "Contents/up"), "../Contents/Resources");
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
    for (const auto& c : cases) {
        const auto stage = dir / "work" / "stage";
        fs::remove_all(dir / "work");
        fs::create_directories(stage);
        const auto before = listing(dir.path());
        krl::test::make_archive(dir / "work" / "release.zip", c.entries, c.format);
        EXPECT_FALSE(krl::unpack_archive(dir / "work" / "release.zip", stage)) << c.why;
        for (const auto& path : listing(dir.path())) {
            if (!before.count(path)) {
                EXPECT_EQ(path.rfind((dir / "work").string(), 0), 0u) << c.why << ": " << path << " was written";
            }
        }
        EXPECT_EQ(krl::test::read_file(outside / "canary"), "untouched") << c.why;
        EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "evil"))) << c.why;
    }
}

TEST(Unpack, RefusesWhatIsNotAnArchive) {
    krl::test::ScratchDir dir;
    fs::create_directory(dir / "stage");
    krl::test::write_file(dir / "release.zip", "PK\x03\x04 this is not really a zip file at all");
    EXPECT_FALSE(krl::unpack_archive(dir / "release.zip", dir / "stage"));
    EXPECT_FALSE(krl::unpack_archive(dir / "absent.zip", dir / "stage"));
}

}  // namespace
