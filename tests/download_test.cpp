// Downloads from real HTTP servers on loopback: the checksum, the progress reports, the
// expected length, and servers that misbehave.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>  // before windows.h, as httplib needs
#include <windows.h>
#endif

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "manager/base/command_error.hpp"
#include "manager/base/closing.hpp"
#include "manager/network/cancel.hpp"
#include "manager/install/streamed_unpack.hpp"
#include "manager/network/download.hpp"
#include "platform/platform.hpp"
#include "support/archive_maker.hpp"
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
        // One byte every 20 ms, until the test ends: never quiet long enough to look stalled.
        s.Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(body_.size(), "application/zip", [this](size_t offset, size_t, httplib::DataSink& sink) {
                if (released_) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return sink.write(body_.data() + offset, 1);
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

// A body several times the bytes held between the network and the disk comes through whole
// and in order, and still moves the progress one block at a time.
TEST_F(DownloadTest, LargeBodyIsWrittenWholeAndReportedBlockByBlock) {
    body_ = pattern_bytes(10'000'000);
    const auto to = dir_ / "large.zip";
    ASSERT_EQ(download(release_for("/file", sha256_hex(body_)), to), "");
    EXPECT_EQ(krl::test::read_file(to), body_);
    // Steps of a whole block, or shorter where bytes waited 250 ms on a busy machine.
    ASSERT_GE(reports_.size(), (body_.size() + 65535) / 65536);
    std::uint64_t before = 0;
    for (const auto& r : reports_) {
        EXPECT_GT(r.done, before);
        EXPECT_LE(r.done - before, 65536u);
        EXPECT_EQ(r.total, body_.size());
        before = r.done;
    }
    EXPECT_EQ(before, body_.size());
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

// begin_closing stops a download that waits on a stalled server within about a second,
// and the partial file goes with it.
TEST_F(DownloadTest, CancelStopsAStalledDownloadAndRemovesItsFile) {
    body_ = pattern_bytes(5000);
    const auto to = dir_ / "stalled.zip";
    const auto release = release_for("/stall", sha256_hex(body_));
    auto waiting = std::async(std::launch::async, [&] { return download(release, to); });
    for (int i = 0; i < 100 && !std::filesystem::exists(to); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(std::filesystem::exists(to));  // the first bytes are on disk
    const auto cancelled_at = std::chrono::steady_clock::now();
    krl::begin_closing();
    const bool ended = waiting.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - cancelled_at;
    const auto later = download(release_for("/file", sha256_hex(body_)), dir_ / "later.zip");
    krl::withdraw_closing();
    ASSERT_TRUE(ended);
    EXPECT_EQ(waiting.get(), krl::kCancelledText);
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_FALSE(std::filesystem::exists(to));
    EXPECT_EQ(later, krl::kCancelledText);  // nothing new starts
    EXPECT_FALSE(std::filesystem::exists(dir_ / "later.zip"));
}

// A cancel of one piece of work stops that work's download alone, with its own text, and
// removes its partial file; the other download goes on. A key that nothing runs under
// reaches nothing.
TEST_F(DownloadTest, CancelOfOneWorkStopsOnlyItsOwnDownload) {
    body_ = pattern_bytes(5000);
    const auto mine = dir_ / "mine.zip";
    const auto other = dir_ / "other.zip";
    const auto release = release_for("/stall", sha256_hex(body_));
    std::atomic<bool> started{false};
    auto cancelled = std::async(std::launch::async, [&] {
        krl::CancelScope scope("install:mine");
        started = scope.registered();
        return download(release, mine);
    });
    auto going_on = std::async(std::launch::async, [&] {
        krl::CancelScope scope("install:other");
        return download(release, other);
    });
    for (int i = 0; i < 100 && !(std::filesystem::exists(mine) && std::filesystem::exists(other)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(started);
    ASSERT_TRUE(std::filesystem::exists(mine));
    EXPECT_FALSE(krl::request_cancel_of("install:nothing"));
    const auto cancelled_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(krl::request_cancel_of("install:mine"));
    const bool ended = cancelled.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - cancelled_at;
    const bool other_still_runs = going_on.wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout;
    krl::begin_closing();  // ends the other one too
    const auto other_text = going_on.get();
    krl::withdraw_closing();
    ASSERT_TRUE(ended);
    EXPECT_EQ(cancelled.get(), krl::kInstallCancelledText);
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_FALSE(std::filesystem::exists(mine));
    EXPECT_TRUE(other_still_runs);
    EXPECT_EQ(other_text, krl::kCancelledText);
    // The scope is gone with its work: the key reaches nothing any more.
    EXPECT_FALSE(krl::request_cancel_of("install:mine"));
}

// A server that answers each request of one address as the test says, to show how a download
// that breaks off is taken up again. Every answer is cut off after `cut` bytes of its body by
// closing the connection.
class ResumeTest : public DownloadTest {
protected:
    struct Asked {
        std::string range, if_range;
    };
    struct Answer {
        int status = 200;
        const std::string* file = nullptr;
        std::uint64_t from = 0;  // a 206 sends the file from here, with its Content-Range
        std::string etag, last_modified;
        std::size_t cut = SIZE_MAX;
    };
    using Serve = std::function<Answer(int request, const Asked&)>;

    void SetUp() override {
        retries_.set("KRL_DOWNLOAD_RETRIES", "3");
        server_.server().Get("/resume", [this](const httplib::Request& req, httplib::Response& res) {
            Asked asked{req.get_header_value("Range"), req.get_header_value("If-Range")};
            int n;
            {
                std::lock_guard lock(mutex_);
                n = static_cast<int>(asked_.size());
                asked_.push_back(asked);
            }
            const_cast<httplib::Request&>(req).ranges.clear();  // each answer is made here as it is
            give(res, serve_(n, asked));
        });
        DownloadTest::SetUp();
    }

    void give(httplib::Response& res, const Answer& a) {
        res.status = a.status;
        if (!a.file) return res.set_content("busy", "text/plain");
        if (!a.etag.empty()) res.set_header("ETag", a.etag);
        if (!a.last_modified.empty()) res.set_header("Last-Modified", a.last_modified);
        const std::string* file = a.file;
        const std::uint64_t from = a.from;
        if (a.status == 206)
            res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(file->size() - 1) +
                                                "/" + std::to_string(file->size()));
        // A server thread of an earlier case may still be writing into a connection the
        // client has left; only what this case's answers send is counted.
        res.set_content_provider(file->size() - from, "application/zip",
                                 [this, file, from, cut = a.cut, round = round_.load()](size_t offset, size_t length,
                                                                                       httplib::DataSink& sink) {
                                     if (offset >= cut) return false;  // hang up
                                     const size_t n = std::min({length, cut - offset, size_t{65536}});
                                     // Counted before it goes out: the client may have it all and
                                     // the test read the count before this thread goes on.
                                     if (round == round_) sent_ += n;
                                     return sink.write(file->data() + from + offset, n);
                                 });
    }

    std::vector<Asked> asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }

    // The byte a request asks to begin at, from its "Range: bytes=N-".
    static std::uint64_t range_start(const Asked& asked) {
        return asked.range.rfind("bytes=", 0) == 0 ? std::stoull(asked.range.substr(6)) : 0;
    }

    krl::test::EnvGuard retries_;
    Serve serve_;
    std::mutex mutex_;
    std::vector<Asked> asked_;
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<int> round_{0};
};

TEST_F(ResumeTest, BrokenDownloadsAreTakenUpAgainOrStartedOver) {
    const std::string a = pattern_bytes(300000);
    std::string b = a;  // the same file, changed on the server between two parts
    for (std::size_t i = 150000; i < 150100; ++i) b[i] = static_cast<char>(~b[i]);
    const std::string date = "Mon, 14 Dec 2026 10:00:00 GMT";
    // The first answer: the whole file with its tag, cut where the block is not full.
    const auto first_cut = [&](const std::string* file, const std::string& etag) {
        return Answer{200, file, 0, etag, "", 100000};
    };
    // The rest of `file` when the request asks for it under `etag`, else the whole file.
    const auto honest = [](const std::string* file, const std::string& etag, std::size_t cut = SIZE_MAX) {
        return [file, etag, cut](const Asked& asked) {
            if (asked.if_range == etag && !asked.range.empty())
                return Answer{206, file, range_start(asked), etag, "", cut};
            return Answer{200, file, 0, etag, "", cut};
        };
    };
    struct Case {
        const char* why;
        Serve serve;
        const std::string* expected;  // the file that must result
        std::string error_start;      // "" for success
        std::vector<std::string> ranges_asked;  // the Range of each request, in order
        std::uint64_t bytes_sent;               // what the server sent in all (0: not known exactly)
        int pauses_ms;                          // the pauses before the tries again, together
    };
    const std::vector<Case> cases = {
        {"resumed once, from the last byte that came",
         [&](int n, const Asked& q) { return n == 0 ? first_cut(&a, "\"a\"") : honest(&a, "\"a\"")(q); },
         &a, "", {"", "bytes=100000-"}, 300000, 250},
        {"broken five times, each part bringing more: the tries start again each time",
         [&](int n, const Asked& q) { return n == 0 ? first_cut(&a, "\"a\"") : honest(&a, "\"a\"", n < 6 ? 30000 : SIZE_MAX)(q); },
         &a, "",
         {"", "bytes=100000-", "bytes=130000-", "bytes=160000-", "bytes=190000-", "bytes=220000-", "bytes=250000-"},
         300000, 1500},
        {"no ETag: resumed under the Last-Modified date (a weak tag does not count)",
         [&](int n, const Asked& q) {
             if (n == 0) return Answer{200, &a, 0, "W/\"weak\"", date, 100000};
             EXPECT_EQ(q.if_range, date);
             return Answer{206, &a, range_start(q), "W/\"weak\"", date};
         },
         &a, "", {"", "bytes=100000-"}, 300000, 250},
        {"no validator at all: started over without a Range",
         [&](int n, const Asked&) { return Answer{200, &a, 0, "", "", n == 0 ? 100000 : SIZE_MAX}; },
         &a, "", {"", ""}, 400000, 250},
        {"the server ignores Range and sends the whole file again",
         [&](int n, const Asked&) { return n == 0 ? first_cut(&a, "\"a\"") : Answer{200, &a, 0, "\"a\"", ""}; },
         &a, "", {"", "bytes=100000-"}, 400000, 250},
        {"the file changed: the server sends the new one whole",
         [&](int n, const Asked& q) { return n == 0 ? first_cut(&a, "\"a\"") : honest(&b, "\"b\"")(q); },
         &b, "", {"", "bytes=100000-"}, 400000, 250},
        {"the file changed: the server sends a part of the new one, which is not used",
         [&](int n, const Asked& q) {
             if (n == 0) return first_cut(&a, "\"a\"");
             if (n == 1) return Answer{206, &b, range_start(q), "\"b\"", ""};
             return honest(&b, "\"b\"")(q);
         },
         &b, "", {"", "bytes=100000-", ""}, 0, 750},
        {"a part from the wrong place: the break's text",
         [&](int n, const Asked&) { return n == 0 ? first_cut(&a, "\"a\"") : Answer{206, &a, 0, "\"a\"", ""}; },
         nullptr, "download failed (transfer closed with 200000 bytes remaining to read)", {"", "bytes=100000-"}, 0, 250},
        {"an error status to the resume is not tried again",
         [&](int n, const Asked&) { return n == 0 ? first_cut(&a, "\"a\"") : Answer{503, nullptr, 0, "", ""}; },
         nullptr, "download failed (The requested URL returned error: 503)", {"", "bytes=100000-"}, 100000, 250},
        {"every try cut before its first byte: the last break's text after the third",
         [&](int n, const Asked& q) { return n == 0 ? first_cut(&a, "\"a\"") : honest(&a, "\"a\"", 0)(q); },
         nullptr, "download failed (transfer closed with 200000 bytes remaining to read)",
         {"", "bytes=100000-", "bytes=100000-", "bytes=100000-"}, 100000, 1750},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        {
            std::lock_guard lock(mutex_);
            asked_.clear();
        }
        serve_ = c.serve;
        ++round_;
        sent_ = 0;
        const auto to = dir_ / "release.zip";
        const auto started = std::chrono::steady_clock::now();
        const auto error = download(release_for("/resume", sha256_hex(c.expected ? *c.expected : a)), to);
        const auto took = std::chrono::steady_clock::now() - started;
        std::vector<std::string> ranges;
        for (const auto& q : asked()) ranges.push_back(q.range);
        EXPECT_EQ(ranges, c.ranges_asked);
        for (const auto& q : asked()) {
            if (!q.range.empty()) {
                EXPECT_FALSE(q.if_range.empty());  // a part only of the same file
            }
        }
        // The pauses grow, 250 ms, 500 ms, 1 s, over the tries in a row.
        EXPECT_GE(took, std::chrono::milliseconds(c.pauses_ms));
        if (c.error_start.empty()) {
            ASSERT_EQ(error, "");
            EXPECT_EQ(krl::test::read_file(to), *c.expected);  // never a mix of two versions
            if (c.bytes_sent > 0) {
                EXPECT_EQ(sent_, c.bytes_sent);
            }
            // The progress never goes back, also when the file starts over, and ends at its length.
            ASSERT_FALSE(reports_.empty());
            for (std::size_t i = 1; i < reports_.size(); ++i) EXPECT_GE(reports_[i].done, reports_[i - 1].done);
            EXPECT_EQ(reports_.back(), (Report{300000, 300000}));
        } else {
            EXPECT_EQ(error, c.error_start);
            if (c.bytes_sent > 0) {
                EXPECT_EQ(sent_, c.bytes_sent);
            }
        }
    }
}

// Resuming is on unless KRL_DOWNLOAD_RETRIES is 0: a break is taken up again with the
// setting unset, empty or unreadable, and fails at once with the break's text at 0.
TEST_F(ResumeTest, ResumingIsOnByDefaultAndZeroTurnsItOff) {
    body_ = pattern_bytes(300000);
    serve_ = [this](int, const Asked& q) {
        return q.range.empty() ? Answer{200, &body_, 0, "\"a\"", "", 100000} : Answer{206, &body_, range_start(q), "\"a\"", ""};
    };
    const auto run = [this] {
        {
            std::lock_guard lock(mutex_);
            asked_.clear();
        }
        return download(release_for("/resume", sha256_hex(body_)), dir_ / "release.zip");
    };
    retries_.set("KRL_DOWNLOAD_RETRIES", "0");
    EXPECT_EQ(run(), "download failed (transfer closed with 200000 bytes remaining to read)");
    EXPECT_EQ(asked().size(), 1u);
    for (const char* value : {"", "no", "-1", "11", "3 "}) {
        SCOPED_TRACE(std::string("KRL_DOWNLOAD_RETRIES=") + value);
        retries_.set("KRL_DOWNLOAD_RETRIES", value);
        EXPECT_EQ(run(), "");
        EXPECT_EQ(asked().size(), 2u);
    }
    retries_.unset("KRL_DOWNLOAD_RETRIES");
    EXPECT_EQ(run(), "");
    EXPECT_EQ(asked().size(), 2u);
    EXPECT_EQ(krl::test::read_file(dir_ / "release.zip"), body_);
}

// One download, one bound, whatever each request brings: a server that answers every resume
// with 512 bytes (each one further than before, so the tries in a row never run out) is
// stopped by the cap on requests, with the text of the last break.
TEST_F(ResumeTest, AServerThatResumesWith512BytesForeverMeetsTheRequestCap) {
    retries_.unset("KRL_DOWNLOAD_RETRIES");  // the default: resuming on
    body_ = pattern_bytes(300000);
    serve_ = [this](int, const Asked& q) { return Answer{q.range.empty() ? 200 : 206, &body_, range_start(q), "\"a\"", "", 512}; };
    const auto error = download(release_for("/resume", sha256_hex(body_)), dir_ / "release.zip");
    const auto requests = static_cast<std::uint64_t>(krl::kDownloadMostRequests);
    EXPECT_EQ(error, "download failed (transfer closed with " + std::to_string(body_.size() - requests * 512) +
                         " bytes remaining to read)");
    EXPECT_EQ(asked().size(), requests);
    EXPECT_EQ(asked().back().range, "bytes=" + std::to_string((requests - 1) * 512) + "-");
}

// A server that ignores Range and sends each pass a little further than the last: every
// pass counts against the one size limit (here the fixed ceiling of 2 MiB, for a file of
// 1 MiB), so it ends after a few passes instead of sending the file many times over.
TEST_F(ResumeTest, PassesThatStartOverCountAgainstOneSizeLimit) {
    body_ = pattern_bytes(1 << 20);
    serve_ = [this](int n, const Asked&) {
        return Answer{200, &body_, 0, "\"a\"", "", std::size_t{300000} + static_cast<std::size_t>(n) * 10000};
    };
    reports_.clear();
    std::string error;
    try {
        krl::download_release_within(release_for("/resume", sha256_hex(body_), body_.size()), dir_ / "release.zip",
                                     {}, std::uint64_t{2} << 20, krl::DownloadBounds{3, 1000, std::chrono::minutes(1)});
    } catch (const krl::CommandError& e) {
        error = e.what();
    }
    EXPECT_EQ(error, "download failed (the file is larger than 2 MiB)");
    // 300,000 + 310,000 + ... passes 2 MiB in the seventh pass.
    EXPECT_EQ(asked().size(), 7u);
    EXPECT_LE(sent_, (std::uint64_t{2} << 20) + (1 << 20)) << "no more than the limit and what was in flight";
}

// The whole time is bounded too: a line that trickles a byte every 20 ms never looks stalled,
// and still ends when the download's time is up, with its own text.
TEST_F(ResumeTest, ADownloadThatTricklesEndsWhenItsTimeIsUp) {
    body_ = pattern_bytes(100000);
    const auto started = std::chrono::steady_clock::now();
    std::string error;
    try {
        krl::download_release_within(release_for("/trickle", sha256_hex(body_)), dir_ / "release.zip", {},
                                     krl::kNoDownloadCeiling, krl::DownloadBounds{3, 64, std::chrono::seconds(1)});
    } catch (const krl::CommandError& e) {
        error = e.what();
    }
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(error, "download failed (the download took longer than 1 second)");
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(5));
}

// A cancel during the pause before a try again ends the download at once and removes its file.
TEST_F(ResumeTest, CancelDuringThePauseEndsAtOnce) {
    body_ = pattern_bytes(300000);
    serve_ = [this](int n, const Asked& q) {
        if (n == 0) return Answer{200, &body_, 0, "\"a\"", "", 100000};
        return Answer{206, &body_, range_start(q), "\"a\"", "", 0};  // cut before the first byte
    };
    const auto to = dir_ / "release.zip";
    auto waiting = std::async(std::launch::async, [&] { return download(release_for("/resume", sha256_hex(body_)), to); });
    // The third request has been answered: the download now waits its longest pause, 1 s.
    for (int i = 0; i < 400 && asked().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(asked().size(), 3u);
    const auto cancelled_at = std::chrono::steady_clock::now();
    krl::begin_closing();
    const bool ended = waiting.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - cancelled_at;
    krl::withdraw_closing();
    ASSERT_TRUE(ended);
    EXPECT_EQ(waiting.get(), krl::kCancelledText);
    EXPECT_LT(took, std::chrono::milliseconds(500));
    EXPECT_EQ(asked().size(), 3u);
    EXPECT_FALSE(std::filesystem::exists(to));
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

namespace {

// The unpacking that follows a download's file as it is written: a download resumed after a
// break goes on feeding the same stream, which then holds the whole archive; a server that
// ignores Range starts the file over, and the stream is given up with its stage removed, so
// that the install unpacks the verified file instead.
TEST_F(ResumeTest, TheUnpackingThatFollowsTheFileGoesOnThroughAResumeAndGivesUpWhenTheFileStartsOver) {
    using E = krl::test::ArchiveEntry;
    auto entries = krl::test::bundle_entries("vise", "1.0.0");
    // Parts that do not compress, so that the first answer breaks off inside the entries.
    for (int i = 0; i < 8; ++i)
        entries.push_back({E::file, "vise.vst3/Contents/Resources/part-" + std::to_string(i), pattern_bytes(60000 + i), 0});
    const std::string zip = krl::test::archive_bytes(entries);
    const auto cut_first = [&] { return Answer{200, &zip, 0, "\"z\"", "", zip.size() / 3}; };
    struct Case {
        const char* why;
        Serve serve;
        bool streamed;
    };
    const std::vector<Case> cases = {
        {"resumed with a range",
         [&](int n, const Asked& q) { return n == 0 ? cut_first() : Answer{206, &zip, range_start(q), "\"z\"", ""}; },
         true},
        {"the server ignores Range and sends the whole file again",
         [&](int n, const Asked&) { return n == 0 ? cut_first() : Answer{200, &zip, 0, "\"z\"", ""}; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        {
            std::lock_guard lock(mutex_);
            asked_.clear();
        }
        serve_ = c.serve;
        ++round_;
        const auto work = dir_ / "work";
        krl::platform::remove_tree(work);
        std::filesystem::create_directories(work);
        const auto stage = work / "stage";
        std::optional<std::error_code> result;
        {
            krl::StreamedUnpack unpacking(work / "release.zip", stage, krl::streamed_unpack_limit(zip.size()));
            ASSERT_NO_THROW(krl::download_release(release_for("/resume", sha256_hex(zip), zip.size()), work / "release.zip",
                                                  {}, krl::kNoDownloadCeiling, &unpacking));
            result = unpacking.finish();
        }
        ASSERT_EQ(asked().size(), 2u);
        EXPECT_EQ(asked()[1].range.empty(), false);
        if (c.streamed) {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(*result, std::error_code());
            for (int i = 0; i < 8; ++i)
                EXPECT_EQ(krl::test::read_file(stage / "vise.vst3/Contents/Resources" / ("part-" + std::to_string(i))),
                          pattern_bytes(60000 + i));
#ifndef _WIN32
            // The mode comes from the central directory: a stream cannot tell.
            EXPECT_EQ(std::filesystem::status(stage / "vise.vst3/Contents/x86_64-linux/vise.so").permissions(),
                      std::filesystem::perms(0755));
            EXPECT_EQ(std::filesystem::status(stage / "vise.vst3/Contents/Resources/part-0").permissions(),
                      std::filesystem::perms(0644));
#endif
        } else {
            EXPECT_FALSE(result.has_value());
            EXPECT_FALSE(krl::platform::entry_exists(stage));
        }
    }
}

}  // namespace
