// The digest computed on its own thread over a bounded ring: the bytes come out in the order
// they went in, also when they wrap around the ring's end and when the holder must wait for
// the hashing thread, and the digest is the one-pass SHA-256 of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "manager/network/background_digest.hpp"
#include "support/digest.hpp"

namespace {

using krl::test::sha256_hex;

std::string pattern_bytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(((i + seed) * 7919) >> 3);
    return bytes;
}

// Puts `bytes` through the ring in appends of `chunk` bytes, releasing `keep` fewer than are
// held after each (all at the end), and checks that what oldest() shows is the stream in order.
void pass_through(krl::BackgroundDigest& ring, const std::string& bytes, std::size_t chunk, std::size_t keep) {
    std::size_t appended = 0, released = 0;
    const auto release = [&](std::size_t size) {
        std::string seen;
        for (const auto piece : ring.oldest(size)) seen.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        ASSERT_EQ(seen, bytes.substr(released, size)) << "released so far " << released;
        ring.release(size);
        released += size;
    };
    while (appended < bytes.size()) {
        const std::size_t n = std::min(chunk, bytes.size() - appended);
        ring.append(reinterpret_cast<const unsigned char*>(bytes.data()) + appended, n);
        appended += n;
        ASSERT_EQ(ring.held(), appended - released);
        if (ring.held() > keep) release(ring.held() - keep);
    }
    release(ring.held());
}

TEST(BackgroundDigest, HashesTheStreamInOrderAcrossTheRingsEnd) {
    struct Case {
        std::size_t size, ring, chunk, keep;
    };
    // Sizes below, at and far past the ring's size; appends that divide it and that do not,
    // so that pieces wrap around its end; bytes held back over several appends.
    const std::vector<Case> cases = {
        {0, 64, 16, 0},       {1, 64, 16, 0},         {64, 64, 64, 0},     {65, 64, 64, 0},
        {1000, 64, 7, 0},     {1000, 64, 13, 50},     {100000, 4096, 4096, 0},
        {100000, 4096, 1000, 3000}, {1 << 20, 65536, 40000, 20000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << ", ring " << c.ring << ", chunk " << c.chunk
                                        << ", keep " << c.keep);
        const std::string bytes = pattern_bytes(c.size, 0);
        krl::BackgroundDigest ring(c.ring);
        pass_through(ring, bytes, c.chunk, c.keep);
        EXPECT_EQ(ring.finish_hex(), sha256_hex(bytes));
        // Finishing starts a new digest, in the same ring.
        const std::string more = pattern_bytes(c.size / 2 + 3, 1);
        pass_through(ring, more, c.chunk, c.keep);
        EXPECT_EQ(ring.finish_hex(), sha256_hex(more));
    }
}

// A download that starts over drops what it held and what it hashed.
TEST(BackgroundDigest, RestartForgetsEverythingBefore) {
    krl::BackgroundDigest ring(4096);
    const std::string before = pattern_bytes(10000, 2), after = pattern_bytes(5000, 3);
    pass_through(ring, before, 3000, 0);
    ring.append(reinterpret_cast<const unsigned char*>(before.data()), 500);  // held, never released
    ASSERT_TRUE(ring.restart());
    EXPECT_EQ(ring.held(), 0u);
    pass_through(ring, after, 3000, 100);
    EXPECT_EQ(ring.finish_hex(), sha256_hex(after));
}

// The bytes handed out for writing lie at the same offset within a page as their place in
// the file they are written to (the stream since the start or the last restart): the system
// copies a write into its cache about twice as fast as when the two are out of step.
TEST(BackgroundDigest, BytesKeepTheirFilesOffsetWithinAPage) {
    constexpr std::size_t kPage = 4096;
    krl::BackgroundDigest ring(std::size_t{1} << 20);
    const std::string bytes = pattern_bytes(3 << 20, 4);
    const auto check_stream = [&](std::size_t chunk) {
        std::size_t offset = 0;
        while (offset < bytes.size()) {
            const std::size_t n = std::min(chunk, bytes.size() - offset);
            ring.append(reinterpret_cast<const unsigned char*>(bytes.data()) + offset, n);
            const auto pieces = ring.oldest(n);
            ASSERT_EQ(reinterpret_cast<std::uintptr_t>(pieces[0].data()) % kPage, offset % kPage)
                << "stream offset " << offset << ", chunk " << chunk;
            if (!pieces[1].empty()) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pieces[1].data()) % kPage, 0u);
            ring.release(n);
            offset += n;
        }
    };
    check_stream(262144);
    ASSERT_EQ(ring.finish_hex(), sha256_hex(bytes));
    // A download that starts over after an odd number of bytes writes its file from the
    // start again.
    ring.append(reinterpret_cast<const unsigned char*>(bytes.data()), 1000);
    ring.release(1000);
    ring.append(reinterpret_cast<const unsigned char*>(bytes.data()), 77);
    ASSERT_TRUE(ring.restart());
    check_stream(65536 + 100);
    EXPECT_EQ(ring.finish_hex(), sha256_hex(bytes));
}

}  // namespace
