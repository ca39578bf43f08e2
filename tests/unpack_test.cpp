// Unpacking real archives, including hostile ones: nothing may land outside the stage.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <span>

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

// The two ways a release is unpacked: from its whole file (by its central directory), and as
// a stream read front to back as it arrives, in pieces of an odd size so that headers and
// data fall across them, then held against the central directory.
enum class Way { file, stream };
const Way kWays[] = {Way::file, Way::stream};
const char* way_name(Way way) { return way == Way::file ? "from the file" : "as a stream"; }

std::error_code unpack(Way way, const fs::path& archive, const fs::path& stage,
                       std::optional<std::uint64_t> limit = std::nullopt) {
    if (way == Way::file) return krl::unpack_archive(archive, stage, limit);
    const std::string bytes = fs::exists(archive) ? krl::test::read_file(archive) : std::string();
    std::size_t at = 0;
    const krl::ArchiveBytes next = [&]() -> std::optional<std::span<const unsigned char>> {
        const std::size_t n = std::min<std::size_t>(4093, bytes.size() - at);
        const std::span<const unsigned char> piece(reinterpret_cast<const unsigned char*>(bytes.data()) + at, n);
        at += n;
        return piece;
    };
    std::vector<krl::UnpackedEntry> entries;
    auto error = krl::unpack_stream(next, stage, limit.value_or(krl::unpacked_size_limit(bytes.size())), entries);
    if (!error) error = krl::check_against_index(archive, stage, entries);
    return error;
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
    krl::test::make_archive(dir / "release", entries, ArchiveFormat::zip);
    for (const Way way : kWays) {
        SCOPED_TRACE(way_name(way));
        const auto stage = dir / (way == Way::file ? "file-stage" : "stream-stage");
        fs::create_directory(stage);
        // Only the central directory tells a link from a file: a stream of links is left to
        // the file's reader.
        if (way == Way::stream && links) {
            EXPECT_EQ(unpack(way, dir / "release", stage), krl::UnpackError::needs_index);
            continue;
        }
        ASSERT_EQ(unpack(way, dir / "release", stage), std::error_code());
        const auto bundle = stage / "vise.vst3";
        EXPECT_EQ(krl::test::read_file(bundle / "Contents/x86_64-linux/vise.so"), std::string(4096, 'P') + "3.0.1");
        if (links) {
            EXPECT_TRUE(krl::platform::is_link(bundle / "Contents/current"));
            EXPECT_EQ(krl::platform::final_path(bundle / "Contents/up"), krl::platform::final_path(bundle / "Contents/Resources"));
        }
        EXPECT_EQ(krl::test::read_file(bundle / "Contents/locked/readme"), "hello");
        // What the account unpacks it can move and remove later.
        EXPECT_NE(fs::status(bundle / "Contents/locked").permissions() & fs::perms::owner_write, fs::perms::none);
    }
}

// The table of hostile archives; `links` picks the cases that hold a symbolic link (Wine
// makes none, so there they are a test of their own that is skipped).
void refuses_entries_that_would_land_outside(bool links) {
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
        {"drive", with({{E::file, "C:/evil", "x", 0}}), ArchiveFormat::zip},
        {"drive-relative", with({{E::file, "C:evil", "x", 0}}), ArchiveFormat::zip},
        {"backslash root", with({{E::file, "\\evil", "x", 0}}), ArchiveFormat::zip},
        {"backslash climb", with({{E::file, "vise.vst3\\..\\..\\outside\\evil", "x", 0}}), ArchiveFormat::zip},
        {"alternate stream", with({{E::file, "vise.vst3/Contents:evil", "x", 0}}), ArchiveFormat::zip},
        {"write through an outward link in zip",
         {{E::symlink, "out", abs, 0}, {E::file, "out/evil", "x", 0}}, ArchiveFormat::zip},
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
    int run = 0;
    for (const Way way : kWays)
    for (const auto& c : cases) {
        SCOPED_TRACE(way_name(way));
        const bool has_link = std::any_of(c.entries.begin(), c.entries.end(),
                                          [](const ArchiveEntry& e) { return e.kind == E::symlink; });
        if (has_link != links) continue;
        ++run;
        const auto stage = dir / "work" / "stage";
        krl::platform::remove_tree(dir / "work");
        fs::create_directories(stage);
        const auto before = listing(dir.path());
        krl::test::make_archive(dir / "work" / "release.zip", c.entries, c.format);
        const auto error = unpack(way, dir / "work" / "release.zip", stage);
        // The zip cases are refused for what they hold; the others are no zip at all. A stream
        // takes a link for a file (which a later entry cannot pass through), and the central
        // directory then sends the archive to the file's reader.
        if (c.format == ArchiveFormat::zip && !(way == Way::stream && has_link))
            EXPECT_EQ(error, krl::UnpackError::unsafe_entry) << c.why;
        else
            EXPECT_TRUE(error) << c.why;
        for (const auto& path : listing(dir.path())) {
            if (!before.count(path)) {
                EXPECT_EQ(path.rfind((dir / "work").string(), 0), 0u) << c.why << ": " << path << " was written";
            }
        }
        EXPECT_EQ(krl::test::read_file(outside / "canary"), "untouched") << c.why;
        EXPECT_FALSE(krl::platform::entry_exists(outside / "evil")) << c.why;
    }
    EXPECT_GT(run, 10);
}

TEST(Unpack, RefusesEntriesThatWouldLandOutside) { refuses_entries_that_would_land_outside(false); }

TEST(Unpack, RefusesLinksThatWouldLeadOutside) {
    if (krl::test::running_under_wine()) GTEST_SKIP() << "Wine cannot make symbolic links";
    refuses_entries_that_would_land_outside(true);
}

// 300 MiB of zeros packs into a few hundred kilobytes: the default cap (256 MiB, or 100
// times the archive) refuses it, and what was written stays inside the stage.
TEST(Unpack, RefusesAnArchiveThatUnpacksPastTheCap) {
    krl::test::ScratchDir dir;
    fs::create_directory(dir / "stage");
    auto entries = krl::test::bundle_entries("vise", "1.0.0");
    entries.push_back({E::file, "vise.vst3/Contents/zeros", "", 0, std::uint64_t{300} << 20});
    krl::test::make_archive(dir / "release.zip", entries);
    ASSERT_LT(fs::file_size(dir / "release.zip"), std::uintmax_t{2} << 20);
    for (const Way way : kWays) {
        SCOPED_TRACE(way_name(way));
        krl::platform::remove_tree(dir / "stage");
        fs::create_directory(dir / "stage");
        EXPECT_EQ(unpack(way, dir / "release.zip", dir / "stage"), krl::UnpackError::too_large);
        const auto zeros = dir / "stage" / "vise.vst3" / "Contents" / "zeros";
        if (fs::exists(zeros)) EXPECT_LE(fs::file_size(zeros), std::uintmax_t{256} << 20);
    }
}

// Releases are zip files, and only zip is read: the same bundle in any other format or
// compression is refused, whatever its name says.
TEST(Unpack, ReadsZipOnly) {
    krl::test::ScratchDir dir;
    const auto entries = krl::test::bundle_entries("vise", "1.0.0");
    krl::test::make_archive(dir / "real.zip", entries);
    fs::create_directory(dir / "zip-stage");
    ASSERT_EQ(krl::unpack_archive(dir / "real.zip", dir / "zip-stage"), std::error_code());
    struct Other {
        const char* format;
        const char* filter;  // or nothing
    };
    int written = 0;
    for (const auto& other : {Other{"pax", nullptr}, Other{"ustar", "gzip"}, Other{"cpio", nullptr},
                              Other{"7zip", nullptr}, Other{"iso9660", nullptr}, Other{"pax", "bzip2"},
                              Other{"pax", "xz"}}) {
        const std::string label = std::string(other.format) + (other.filter ? std::string("+") + other.filter : "");
        const auto file = dir / (label + ".zip");
        if (!krl::test::make_archive_as(file, entries, other.format, other.filter)) continue;  // not built in
        ++written;
        for (const Way way : kWays) {
            const auto stage = dir / (label + "-stage-" + std::to_string(static_cast<int>(way)));
            fs::create_directory(stage);
            EXPECT_EQ(unpack(way, file, stage), krl::UnpackError::unreadable) << label << " " << way_name(way);
            EXPECT_FALSE(krl::platform::entry_exists(stage / "vise.vst3")) << label << " " << way_name(way);
        }
    }
    EXPECT_GE(written, 3);  // at least tar, tar.gz and cpio are written by every libarchive build
}

TEST(Unpack, RefusesWhatIsNotAnArchive) {
    krl::test::ScratchDir dir;
    fs::create_directory(dir / "stage");
    krl::test::write_file(dir / "release.zip", "PK\x03\x04 this is not really a zip file at all");
    for (const Way way : kWays) {
        EXPECT_EQ(unpack(way, dir / "release.zip", dir / "stage"), krl::UnpackError::unreadable) << way_name(way);
        EXPECT_EQ(unpack(way, dir / "absent.zip", dir / "stage"), krl::UnpackError::unreadable) << way_name(way);
    }
}

}  // namespace

namespace {

// Names beyond ASCII (Cyrillic, beyond the BMP) unpack under their own names, on Windows too,
// where they must not pass through the code page.
TEST(Unpack, NamesBeyondAscii) {
    krl::test::ScratchDir dir;
    const std::string id = "\u042D\u043A\u0432\u0430\U0001F39B";
    krl::test::make_archive(dir / "release.zip", krl::test::bundle_entries(id, "1.0.0"));
    for (const Way way : kWays) {
        const auto stage = dir / (way == Way::file ? "file-stage" : "stream-stage");
        fs::create_directory(stage);
        ASSERT_EQ(unpack(way, dir / "release.zip", stage), std::error_code()) << way_name(way);
        const auto bundle = stage / fs::path(std::u8string(id.begin(), id.end()) + u8".vst3");
        EXPECT_TRUE(krl::platform::entry_exists(bundle / "Contents" / "Resources" / "moduleinfo.json")) << way_name(way);
    }
}

}  // namespace
