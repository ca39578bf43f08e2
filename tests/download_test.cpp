// Downloads from real HTTP servers on loopback: the checksum, the progress reports, the
// expected length, and servers that misbehave.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>  // before windows.h, as httplib needs
#include <windows.h>
#endif

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "manager/base/command_error.hpp"
#include "manager/network/cancel.hpp"
#include "manager/network/download.hpp"
#include "platform/platform.hpp"
#include "support/digest.hpp"
#include "support/test_support.hpp"

namespace {

using krl::test::ScratchDir;

using krl::test::sha256_hex;

std::string pattern_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
    return bytes;
}

struct Report {
    std::uint64_t done, total;
    bool operator==(const Report&) const = default;
};

class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& s = server_.server();
        s.Get("/file", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(body_, "application/zip");
        });
        s.Get("/chunked", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/zip", [this](size_t offset, httplib::DataSink& sink) {
                if (offset >= body_.size()) {
                    sink.done();
                    return true;
                }
                const size_t n = std::min<size_t>(10000, body_.size() - offset);
                sink.write(body_.data() + offset, n);
                return true;
            });
        });
        s.Get("/cut", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(body_.size(), "application/zip",
                                     [this](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset >= body_.size() / 2) return false;  // hang up mid-body
                                         sink.write(body_.data() + offset, body_.size() / 2);
                                         return true;
                                     });
        });
        // 2,000 bytes every 100 ms: twenty of them make less than one block.
        s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/zip", [this](size_t offset, httplib::DataSink& sink) {
                if (offset >= body_.size()) {
                    sink.done();
                    return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return sink.write(body_.data() + offset, std::min<size_t>(2000, body_.size() - offset));
            });
        });
        // The first 1,000 bytes, then silence until the test ends.
        s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(body_.size(), "application/zip",
                                     [this](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset == 0) return sink.write(body_.data(), 1000);
                                         while (!released_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                         return false;
                                     });
        });
        s.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/zip", [](size_t, httplib::DataSink& sink) {
                static const std::string block(1 << 16, '\0');
                return sink.write(block.data(), block.size());
            });
        });
        s.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/file"); });
        s.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
        server_.start();
    }
    void TearDown() override { released_ = true; }

    krl::Release release_for(const std::string& path, const std::string& sha256, std::uint64_t size = 0) {
        krl::Release release;
        release.version = "1.0.0";
        release.platform = std::string(krl::platform::platform_name());
        release.url = server_.url() + path;
        release.sha256 = sha256;
        release.size = size;
        return release;
    }

    // Runs a download and gives the error text, or "" on success.
    std::string download(const krl::Release& release, const std::filesystem::path& to,
                         std::uint64_t ceiling = krl::kNoDownloadCeiling) {
        reports_.clear();
        try {
            krl::download_release(
                release, to, [this](std::uint64_t done, std::uint64_t total) { reports_.push_back({done, total}); },
                ceiling);
            return "";
        } catch (const krl::CommandError& e) {
            return e.what();
        }
    }

    std::string body_;
    std::vector<Report> reports_;
    std::atomic<bool> released_{false};
    krl::test::LoopbackServer server_;
    ScratchDir dir_;
};

TEST_F(DownloadTest, WritesTheFileAndReportsEveryBlock) {
    body_ = pattern_bytes(200000);
    const auto to = dir_ / "release.zip";
    krl::test::write_file(to, std::string(300000, 'x'));  // an older, longer file is replaced
    ASSERT_EQ(download(release_for("/file", sha256_hex(body_), 5), to), "");
    EXPECT_EQ(krl::test::read_file(to), body_);
    // The answer's Content-Length wins over the release's size.
    const std::vector<Report> expected = {{65536, 200000}, {131072, 200000}, {196608, 200000}, {200000, 200000}};
    EXPECT_EQ(reports_, expected);
}

TEST_F(DownloadTest, ChecksumIsComparedWithoutCaseOnTheExpectedSideOnly) {
    body_ = pattern_bytes(70000);
    const auto good = sha256_hex(body_);
    std::string upper = good;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::vector<std::pair<std::string, bool>> cases = {
        {good, true},         {upper, true},           {good + " ", false}, {good + "\n", false},
        {" " + good, false},  {sha256_hex("x"), false}, {"", false},
    };
    for (const auto& [sha, accepted] : cases) {
        const auto error = download(release_for("/file", sha), dir_ / "release.zip");
        EXPECT_EQ(error, accepted ? "" : "the download is damaged (checksum): try again") << "[" << sha << "]";
        EXPECT_EQ(krl::test::read_file(dir_ / "release.zip"), body_);  // left for the caller in either case
    }
}

TEST_F(DownloadTest, EmptyBodyMakesAnEmptyFileWithoutProgress) {
    body_.clear();
    const auto to = dir_ / "empty.zip";
    ASSERT_EQ(download(release_for("/file", sha256_hex("")), to), "");
    EXPECT_TRUE(std::filesystem::exists(to));
    EXPECT_EQ(std::filesystem::file_size(to), 0u);
    EXPECT_TRUE(reports_.empty());
}

TEST_F(DownloadTest, WithoutContentLengthTheReleaseSizeIsTheTotal) {
    body_ = pattern_bytes(150000);
    ASSERT_EQ(download(release_for("/chunked", sha256_hex(body_), 100000), dir_ / "r.zip"), "");
    ASSERT_FALSE(reports_.empty());
    for (const auto& r : reports_) EXPECT_EQ(r.total, 100000u);
    EXPECT_EQ(reports_.back().done, 150000u);  // passes the total: the size is only a guess
    EXPECT_EQ(krl::test::read_file(dir_ / "r.zip"), body_);
}

TEST_F(DownloadTest, FollowsRedirects) {
    body_ = pattern_bytes(1000);
    ASSERT_EQ(download(release_for("/moved", sha256_hex(body_)), dir_ / "r.zip"), "");
    EXPECT_EQ(krl::test::read_file(dir_ / "r.zip"), body_);
}

TEST_F(DownloadTest, FailuresOfTheServerAndTheDisk) {
    body_ = pattern_bytes(400000);
    const auto sha = sha256_hex(body_);
    struct Case {
        const char* why;
        std::string path;
        std::filesystem::path to;
        std::string error_start;
        bool file_created;
    };
    const std::vector<Case> cases = {
        {"404", "/nothing-here", dir_ / "a.zip", "download failed (The requested URL returned error: 404", false},
        {"redirect loop", "/loop", dir_ / "b.zip", "download failed (Maximum (5) redirects followed", false},
        {"cut mid-body", "/cut", dir_ / "c.zip", "download failed (", true},
#ifdef _WIN32
        {"folder missing", "/file", dir_ / "missing" / "d.zip", krl::platform::os_error_text(ERROR_PATH_NOT_FOUND), false},
#else
        {"folder missing", "/file", dir_ / "missing" / "d.zip", "No such file or directory (os error 2)", false},
        {"disk full", "/file", "/dev/full", "No space left on device (os error 28)", true},
#endif
    };
    for (const auto& c : cases) {
        const auto error = download(release_for(c.path, sha), c.to);
        EXPECT_EQ(error.substr(0, c.error_start.size()), c.error_start) << c.why << ": " << error;
        if (c.to != "/dev/full") {
            EXPECT_EQ(std::filesystem::exists(c.to), c.file_created) << c.why;
        }
    }
    // Nothing listens on a port just released: no answer at all.
    int closed_port;
    {
        krl::test::LoopbackServer gone;
        gone.start();
        closed_port = gone.port();
    }
    auto release = release_for("/file", sha);
    release.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/file";
    EXPECT_EQ(download(release, dir_ / "e.zip").substr(0, 17), "download failed (");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "e.zip"));
}

// A slow line moves the progress before a whole block has arrived.
TEST_F(DownloadTest, SlowBodyIsReportedBeforeABlockFills) {
    body_ = pattern_bytes(40000);
    ASSERT_EQ(download(release_for("/slow", sha256_hex(body_), 40000), dir_ / "slow.zip"), "");
    EXPECT_EQ(krl::test::read_file(dir_ / "slow.zip"), body_);
    // Two seconds of arrivals: a report at least every 250 ms, however the bytes fall.
    ASSERT_GE(reports_.size(), 4u);
    EXPECT_LT(reports_.front().done, 40000u);
    for (std::size_t i = 1; i < reports_.size(); ++i) EXPECT_GT(reports_[i].done, reports_[i - 1].done);
    EXPECT_EQ(reports_.back(), (Report{40000, 40000}));
}

// A fixed ceiling holds whatever the release's size says.
TEST_F(DownloadTest, CeilingStopsABodyThatNeverEnds) {
    const auto to = dir_ / "endless.zip";
    auto release = release_for("/endless", sha256_hex(""), std::uint64_t{1} << 50);
    EXPECT_EQ(download(release, to, 1 << 20), "download failed (the file is larger than 1 MiB)");
    EXPECT_LE(std::filesystem::file_size(to), 1u << 20);
}

// request_cancel stops a download that waits on a stalled server within about a second,
// and the partial file goes with it.
TEST_F(DownloadTest, CancelStopsAStalledDownloadAndRemovesItsFile) {
    body_ = pattern_bytes(5000);
    const auto to = dir_ / "stalled.zip";
    const auto release = release_for("/stall", sha256_hex(body_));
    auto waiting = std::async(std::launch::async, [&] { return download(release, to); });
    for (int i = 0; i < 100 && !std::filesystem::exists(to); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(std::filesystem::exists(to));  // the first bytes are on disk
    const auto cancelled_at = std::chrono::steady_clock::now();
    krl::request_cancel();
    const bool ended = waiting.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - cancelled_at;
    const auto later = download(release_for("/file", sha256_hex(body_)), dir_ / "later.zip");
    krl::withdraw_cancel_request();
    ASSERT_TRUE(ended);
    EXPECT_EQ(waiting.get(), krl::kCancelledText);
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_FALSE(std::filesystem::exists(to));
    EXPECT_EQ(later, krl::kCancelledText);  // nothing new starts
    EXPECT_FALSE(std::filesystem::exists(dir_ / "later.zip"));
}

TEST(ContentLength, ReadsUnsignedDecimalsOnly) {
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
        {"0", 0},
        {"200000", 200000},
        {"+5", 5},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"12a", std::nullopt},
        {"1 2", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(krl::read_content_length(text), expected) << text;
}

}  // namespace
