// The catalogue answer kept between checks: a check of an unchanged catalogue is a 304 with
// the kept answer, a changed one replaces it, and a kept answer that is damaged, missing or
// another sign-in's only costs one whole answer.
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>

#include "manager/account/session.hpp"
#include "manager/catalogue/catalogue.hpp"
#include "manager/catalogue/products_cache.hpp"
#include "platform/platform.hpp"
#include "support/test_support.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

namespace fs = std::filesystem;

class ProductsCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.server().Get("/v1/products", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            sent_validators_.push_back(req.get_header_value("If-None-Match"));
            accepted_encodings_.push_back(req.get_header_value("Accept-Encoding"));
            if (!etag_.empty()) res.set_header("ETag", etag_);
            if (!etag_.empty() && req.get_header_value("If-None-Match") == etag_) {
                res.status = 304;
                return;
            }
            res.set_content(answer_, "application/json");
        });
        server_.start();
        env_.set("KRL_SERVER", server_.url())
            .set("KRL_SESSION_FILE", (dir_ / "session.json").string())
            .set("XDG_CACHE_HOME", (dir_ / "cache").string())
            .set("LOCALAPPDATA", (dir_ / "cache").string())
            .set("HOME", (dir_ / "home").string())
            .set("KRL_VST3_ROOT", (dir_ / "vst3").string())
            .unset("KRL_VST3_DIR")
            .unset("KRL_AU_DIR");
        session_ = {server_.url(), "ann@example.com", "tok-1"};
        krl::save_session(session_);
    }

    // A catalogue of `count` products, large enough that compression shows.
    static std::string catalogue(int count, const std::string& version) {
        std::string text = R"({"products":[)";
        for (int i = 0; i < count; ++i) {
            if (i) text += ',';
            text += R"({"id":"p)" + std::to_string(i) + R"(","name":"Plug-in )" + std::to_string(i) +
                    R"(","category":"Effects","description":"An effect that does what effects do","releases":[)"
                    R"({"version":")" + version + R"(","platform":")" + std::string(krl::platform::platform_name()) +
                    R"(","url":"https://example.org/p.zip","sha256":"ab","size":10}]})";
        }
        return text + "]}";
    }
    std::vector<std::string> validators() {
        std::lock_guard lock(mutex_);
        return std::exchange(sent_validators_, {});
    }

    krl::test::ScratchDir dir_;
    krl::test::EnvGuard env_;
    krl::test::LoopbackServer server_;
    krl::Session session_;
    std::mutex mutex_;
    std::string answer_, etag_;
    std::vector<std::string> sent_validators_, accepted_encodings_;
};

TEST_F(ProductsCacheTest, AnUnchangedCatalogueIsRevalidatedAndAChangedOneReplacesTheKeptAnswer) {
    answer_ = catalogue(50, "1.0.0");
    etag_ = "\"v1\"";
    const std::string first = krl::products();
    EXPECT_EQ(validators(), std::vector<std::string>{""});
    EXPECT_NE(accepted_encodings_.front().find("gzip"), std::string::npos) << accepted_encodings_.front();

    EXPECT_EQ(krl::products(), first);  // from the kept answer, after a 304
    EXPECT_EQ(validators(), std::vector<std::string>{"\"v1\""});

    answer_ = catalogue(50, "2.0.0");
    etag_ = "\"v2\"";
    const std::string changed = krl::products();
    EXPECT_NE(changed, first);
    EXPECT_NE(changed.find("\"2.0.0\""), std::string::npos);
    EXPECT_EQ(krl::products(), changed);
    EXPECT_EQ(validators(), (std::vector<std::string>{"\"v1\"", "\"v2\""}));

    const auto file = krl::products_cache_file(session_);
    ASSERT_TRUE(file);
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(file->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the account's catalogue is for the account alone";
#endif
}

TEST_F(ProductsCacheTest, ADamagedMissingOrForeignKeptAnswerCostsOneWholeAnswer) {
    answer_ = catalogue(5, "1.0.0");
    etag_ = "\"v1\"";
    const std::string expected = krl::products();
    const auto file = krl::products_cache_file(session_);
    ASSERT_TRUE(file);
    validators();

    struct Damage {
        const char* what;
        std::function<void()> apply;
        std::vector<std::string> validators;  // what the checks send
    };
    const std::string kept = krl::test::read_file(*file);
    const Damage damages[] = {
        // The server says "unchanged", the kept body does not read: the whole list is asked for.
        {"a body cut short", [&] { krl::test::write_file(*file, kept.substr(0, kept.size() / 2)); }, {"\"v1\"", ""}},
        {"no file", [&] { fs::remove(*file); }, {""}},
        {"another layout", [&] { krl::test::write_file(*file, "something else\n\"v1\"\n{}"); }, {""}},
        {"an empty validator", [&] { krl::test::write_file(*file, "krl-products-cache-1\n\n{}"); }, {""}},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.what);
        damage.apply();
        EXPECT_EQ(krl::products(), expected);
        EXPECT_EQ(validators(), damage.validators);
        EXPECT_EQ(krl::products(), expected);  // and the answer is kept again
        EXPECT_EQ(validators(), std::vector<std::string>{"\"v1\""});
    }

    // Another sign-in on the same server keeps an answer of its own.
    krl::save_session({server_.url(), "ann@example.com", "tok-2"});
    EXPECT_EQ(krl::products(), expected);
    EXPECT_EQ(validators(), std::vector<std::string>{""});

    // A server that gives no validator leaves nothing to keep.
    etag_.clear();
    krl::save_session({server_.url(), "bob@example.com", "tok-3"});
    krl::products();
    EXPECT_FALSE(fs::exists(*krl::products_cache_file({server_.url(), "bob@example.com", "tok-3"})));
}

}  // namespace
