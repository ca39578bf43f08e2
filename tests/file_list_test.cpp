// The per-file list of a release: what it accepts, and that the list made from an archive is
// the archive's files as the unpacker gives them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "manager/trust/file_list.hpp"
#include "support/archive_maker.hpp"
#include "support/digest.hpp"
#include "support/test_support.hpp"

namespace {

using nlohmann::json;

// As many hexadecimal digits as a SHA-256 has; the short-digest row cuts it to 63 with substr(1).
const std::string kDigest(64, 'a');

// Makes a list of one file. The size is taken as JSON rather than as an integer, so that a row can
// pass -1, 1.5 or the text "3" in its place.
json one(const std::string& path, const std::string& entry, const json& size, const std::string& sha256) {
    return json{{"files", {{{"path", path}, {"entry", entry}, {"size", size}, {"sha256", sha256}}}}};
}

TEST(FileList, ReadsOnlyListsWhosePathsStayInsideAndWhoseDigestsAreWhole) {
    // The text is kept already serialized, so that input which is not JSON fits the same table.
    struct Row {
        const char* name;
        std::string text;
        bool readable;
    };
    // Each refused row departs from a good list in one respect: a bad path, for example, comes
    // with a plain entry name, a valid size and a whole digest. The repeated path has two
    // different entry names, so the path alone makes it a duplicate. An empty "files" array is
    // readable, while a missing one is not.
    const std::vector<Row> rows = {
        {"a plain list", one("a.vst3/Contents/x", "a.vst3/Contents/x", 3, kDigest).dump(), true},
        {"upper-case digest", one("a/x", "a/x", 3, std::string(64, 'A')).dump(), true},
        {"another member is ignored", json{{"files", json::array()}, {"version", 2}}.dump(), true},
        {"a step up", one("a/../../x", "a/x", 3, kDigest).dump(), false},
        {"an absolute path", one("/etc/x", "x", 3, kDigest).dump(), false},
        {"an empty part", one("a//x", "a/x", 3, kDigest).dump(), false},
        {"a trailing slash", one("a/x/", "a/x", 3, kDigest).dump(), false},
        {"a backslash", one("a\\..\\x", "a/x", 3, kDigest).dump(), false},
        {"a drive", one("C:/x", "x", 3, kDigest).dump(), false},
        {"a dot", one("a/./x", "a/x", 3, kDigest).dump(), false},
        {"a short digest", one("a/x", "a/x", 3, kDigest.substr(1)).dump(), false},
        {"a digest that is not hexadecimal", one("a/x", "a/x", 3, std::string(64, 'g')).dump(), false},
        {"a negative size", one("a/x", "a/x", -1, kDigest).dump(), false},
        {"a size with a fraction", one("a/x", "a/x", 1.5, kDigest).dump(), false},
        {"a size as text", one("a/x", "a/x", "3", kDigest).dump(), false},
        {"no entry name", one("a/x", "", 3, kDigest).dump(), false},
        {"a path twice",
         json{{"files",
               {{{"path", "a/x"}, {"entry", "a/x"}, {"size", 1}, {"sha256", kDigest}},
                {{"path", "a/x"}, {"entry", "a/y"}, {"size", 1}, {"sha256", kDigest}}}}}
             .dump(),
         false},
        {"not JSON", "{\"files\": [", false},
        {"no files", "{}", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(krl::read_file_list(row.text).has_value(), row.readable);
    }
    // The table shows only that an upper-case digest is accepted; here it must also come back in
    // lower case.
    const auto upper = krl::read_file_list(one("a/x", "a/x", 3, std::string(64, 'A')).dump());
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper->front().sha256, std::string(64, 'a'));
}

TEST(FileList, TheListOfAnArchiveNamesItsRegularFilesWithTheirBytesDigests) {
    using krl::test::ArchiveEntry;
    // Five entries, of which three belong in the list: the folder and the symlink are left out,
    // but the empty file stays, with size 0.
    const std::string zip = krl::test::archive_bytes({
        {ArchiveEntry::folder, "p.vst3/", ""},
        {ArchiveEntry::file, "p.vst3/Contents/Info.plist", "<plist/>"},
        {ArchiveEntry::file, "p.vst3/Contents/x86_64-linux/p.so", std::string(70000, 'x'), 0755},
        {ArchiveEntry::symlink, "p.vst3/link", "Contents"},
        {ArchiveEntry::file, "p.vst3/empty", ""},
    });
    const auto list = krl::read_file_list(krl::file_list_of_zip(zip));
    ASSERT_TRUE(list);
    // Comparing vectors checks the order too, which here is both the archive's order and the byte
    // order of the paths. Sizes count unpacked bytes, so "<plist/>" gives 8.
    const std::vector<krl::ListedFile> expected = {
        {"p.vst3/Contents/Info.plist", "p.vst3/Contents/Info.plist", 8, krl::test::sha256_hex("<plist/>")},
        {"p.vst3/Contents/x86_64-linux/p.so", "p.vst3/Contents/x86_64-linux/p.so", 70000,
         krl::test::sha256_hex(std::string(70000, 'x'))},
        {"p.vst3/empty", "p.vst3/empty", 0, krl::test::sha256_hex("")},
    };
    EXPECT_EQ(*list, expected);
    EXPECT_THROW(krl::file_list_of_zip("not a zip"), std::runtime_error);

    // The vendor's tool writes the same list from the archive file.
    krl::test::ScratchDir dir;
    krl::test::write_file(dir / "release.zip", zip);
    const auto run = krl::test::run_program(
        {krl::test::built_program("krl").string(), "file-list", "--archive", (dir / "release.zip").string()});
    ASSERT_EQ(run.status, 0) << run.err;
    // Both sides are optionals of parsed lists: the JSON layout may differ, but output that cannot
    // be read is empty and fails against the filled list.
    EXPECT_EQ(krl::read_file_list(run.out), list);
    krl::test::write_file(dir / "bad.zip", "not a zip");
    const auto refused = krl::test::run_program(
        {krl::test::built_program("krl").string(), "file-list", "--archive", (dir / "bad.zip").string()});
    // What the library reports by throwing, the program reports by its exit status, with nothing
    // on standard output that could be taken for a list.
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
}

}  // namespace
