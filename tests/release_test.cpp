// Reading and writing release records: what makes a release unreadable, the defaults of
// the optional members, and the fixed text a release is written as.
#include <gtest/gtest.h>

#include "manager/base/release.hpp"
#include "manager/text/json_reading.hpp"
#include "support/catalogue_records.hpp"

namespace {

using krl::read_release;

const std::string kBase = R"("version":"1.2.0","platform":"linux","url":"https://h/a.zip","sha256":"AB12")";

std::optional<krl::Release> read_text(const std::string& members) {
    return read_release(krl::parse_json_marking_repeats("{" + members + "}"));
}

TEST(ReleaseRead, RefusesValuesThatDoNotFit) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"size missing", kBase},
        {"version missing", R"("platform":"linux","url":"u","sha256":"s","size":1)"},
        {"platform missing", R"("version":"1","url":"u","sha256":"s","size":1)"},
        {"url missing", R"("version":"1","platform":"linux","sha256":"s","size":1)"},
        {"sha256 missing", R"("version":"1","platform":"linux","url":"u","size":1)"},
        {"negative size", kBase + R"(,"size":-1)"},
        {"fractional size", kBase + R"(,"size":1.5)"},
        {"size with a decimal point", kBase + R"(,"size":10.0)"},
        {"size with an exponent", kBase + R"(,"size":1e3)"},
        {"text size", kBase + R"(,"size":"10")"},
        {"size beyond 64 bits", kBase + R"(,"size":18446744073709551616)"},
        {"null notes", kBase + R"(,"size":1,"notes":null)"},
        {"numeric version", R"("version":1,"platform":"linux","url":"u","sha256":"s","size":1)"},
        {"null signature", kBase + R"(,"size":1,"signature":null)"},
        {"created above the signed range", kBase + R"(,"size":1,"created":9223372036854775808)"},
        {"created below the signed range", kBase + R"(,"size":1,"created":-9223372036854775809)"},
        {"fractional created", kBase + R"(,"size":1,"created":1.5)"},
        {"text created", kBase + R"(,"size":1,"created":"1")"},
        {"repeated member", kBase + R"(,"size":1,"size":1)"},
        {"repeated unknown member", kBase + R"(,"size":1,"x":1,"x":2)"},
    };
    for (const auto& [why, members] : cases) EXPECT_FALSE(read_text(members)) << why;
    for (const char* not_object : {"[]", "null", "\"release\"", "3"})
        EXPECT_FALSE(read_release(nlohmann::json::parse(not_object))) << not_object;
}

TEST(ReleaseRead, TakesEveryFieldAndDefaultsTheOptionalOnes) {
    auto bare = read_text(R"("size":0,"sha256":"AB12","url":"https://h/a.zip","platform":"linux","version":"1.2.0")");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->version, "1.2.0");
    EXPECT_EQ(bare->platform, "linux");
    EXPECT_EQ(bare->url, "https://h/a.zip");
    EXPECT_EQ(bare->sha256, "AB12");  // kept as written; the download compares case-insensitively
    EXPECT_EQ(bare->size, 0u);
    EXPECT_EQ(bare->notes, "");
    EXPECT_EQ(bare->created, 0);
    EXPECT_EQ(bare->signature, "");

    auto full = read_text(kBase + R"(,"size":18446744073709551615,"notes":"a\nb","created":-9223372036854775808,)"
                                  R"("signature":"sig","downloads":12,"extra":{"a":1,"a":2})");
    ASSERT_TRUE(full);  // a repeat inside an ignored member does not matter
    EXPECT_EQ(full->size, 18446744073709551615u);
    EXPECT_EQ(full->notes, "a\nb");
    EXPECT_EQ(full->created, INT64_MIN);
    EXPECT_EQ(full->signature, "sig");
}

TEST(ReleaseWrite, MembersInByteOrderAndUnknownOnesDropped) {
    auto release = read_text(kBase + R"(,"size":42,"created":1700000000,"downloads":7,"notes":"new")");
    ASSERT_TRUE(release);
    const auto text = krl::release_to_json(*release).dump();
    EXPECT_EQ(text, R"({"created":1700000000,"notes":"new","platform":"linux","sha256":"AB12","signature":"",)"
                    R"("size":42,"url":"https://h/a.zip","version":"1.2.0"})");
    EXPECT_EQ(read_release(nlohmann::json::parse(text)), release);
}

}  // namespace
