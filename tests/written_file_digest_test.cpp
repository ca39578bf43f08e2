// The digest of a file as it is written, computed on its own thread from the written bytes:
// it is the one-pass SHA-256 of the file whatever the sizes of the writes, across the pieces
// the thread maps, after the file is emptied and written again, and it lets go of the file
// at once when the download is given up.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "manager/network/written_file_digest.hpp"
#include "platform/platform.hpp"
#include "support/digest.hpp"
#include "support/test_support.hpp"

namespace {

using krl::test::sha256_hex;

std::string pattern_bytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(((i + seed) * 7919) >> 3);
    return bytes;
}

// Writes `bytes` to the file in writes of `chunk` bytes, telling the digest after each.
void write_through(krl::platform::OutputFile& file, krl::WrittenFileDigest& digest, const std::string& bytes,
                   std::size_t chunk) {
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t n = std::min(chunk, bytes.size() - at);
        ASSERT_FALSE(file.write(bytes.data() + at, n));
        at += n;
        digest.written(at);
    }
}

// A file open for writing in a scratch folder, and the digest of what is written to it.
struct DigestedFile {
    DigestedFile() { EXPECT_FALSE(file.open(path)); }
    krl::test::ScratchDir dir;
    const std::filesystem::path path = dir.path() / "release.zip";
    krl::platform::OutputFile file;
    krl::WrittenFileDigest digest{file};
};

TEST(WrittenFileDigest, IsTheDigestOfTheWholeFileWhateverTheWrites) {
    struct Case {
        std::size_t size, chunk;
    };
    // Empty, around a page, around the thread's piece of 1 MiB, and several pieces with
    // writes that divide them and that do not.
    const std::vector<Case> cases = {
        {0, 16384},        {1, 16384},          {4095, 1000},         {4097, 4096},
        {1 << 20, 65536},  {(1 << 20) + 1, 16384}, {(3 << 20) + 12345, 16384}, {(3 << 20) + 12345, 1000003},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << ", writes of " << c.chunk);
        DigestedFile written;
        auto& [dir, path, file, digest] = written;
        const std::string bytes = pattern_bytes(c.size, 0);
        write_through(file, digest, bytes, c.chunk);
        EXPECT_EQ(digest.finish_hex(), sha256_hex(bytes));
        // Finishing starts a new digest, of the file written again from its start.
        ASSERT_FALSE(file.open(path));
        const std::string more = pattern_bytes(c.size / 2 + 3, 1);
        write_through(file, digest, more, c.chunk);
        EXPECT_EQ(digest.finish_hex(), sha256_hex(more));
        EXPECT_FALSE(file.close());
    }
}

// A download that starts over forgets what it wrote and hashed.
TEST(WrittenFileDigest, RestartForgetsEverythingBefore) {
    DigestedFile written;
    auto& [dir, path, file, digest] = written;
    write_through(file, digest, pattern_bytes(3 << 20, 2), 16384);
    ASSERT_TRUE(digest.restart());
    ASSERT_FALSE(file.open(path));
    const std::string after = pattern_bytes(5000, 3);
    write_through(file, digest, after, 3000);
    EXPECT_EQ(digest.finish_hex(), sha256_hex(after));
}

// A download given up lets go of the file without hashing what waits (the file may be
// removed at once), and a digest of it is refused; a new pass starts afresh.
TEST(WrittenFileDigest, DropLetsGoOfTheFileAndTheDigestIsRefused) {
    DigestedFile written;
    auto& [dir, path, file, digest] = written;
    write_through(file, digest, pattern_bytes(8 << 20, 4), 1 << 20);
    digest.drop();
    EXPECT_FALSE(file.close());
    std::error_code removed;
    EXPECT_TRUE(std::filesystem::remove(path, removed)) << removed.message();
    EXPECT_EQ(digest.finish_hex(), std::nullopt);
    ASSERT_TRUE(digest.restart());
    ASSERT_FALSE(file.open(path));
    const std::string again = pattern_bytes(70000, 5);
    write_through(file, digest, again, 16384);
    EXPECT_EQ(digest.finish_hex(), sha256_hex(again));
}

}  // namespace
