// The manifest and SHA256SUMS readers: what they refuse, and that what is written reads back.
#include <gtest/gtest.h>

#include "manager/base/command_error.hpp"
#include "manager/studio/studio.hpp"

namespace {

const std::string kSha(64, 'a');

TEST(StudioManifest, WhatIsWrittenReadsBack) {
    const krl::Manifest manifest{"http://127.0.0.1:8787",
                                 {{"prism-eq", false, "2.0.3", kSha}, {"tilt-eq", true, "", std::nullopt},
                                  {"ember", false, "0.0.1", std::nullopt}}};
    const std::string text = krl::manifest_text(manifest);
    EXPECT_EQ(krl::read_manifest(text), manifest);
    EXPECT_NE(text.find("{\n      \"id\": \"tilt-eq\",\n      \"development\": true\n    }"), std::string::npos) << text;
    // A checksum in capitals is the same file.
    const std::string upper = R"({"server":"s","products":[{"id":"a","version":"1","sha256":")" + std::string(64, 'A') + "\"}]}";
    EXPECT_EQ(krl::read_manifest(upper).products.at(0).sha256, kSha);
}

TEST(StudioManifest, RefusesWhatItCannotFollow) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[", "not JSON"},
        {"[]", "not a JSON object"},
        {R"({"products":[]})", "\"server\" is not a text"},
        {R"({"server":"s","products":{}})", "\"products\" is not a list"},
        {R"({"server":"s","products":[{"version":"1","sha256":null}]})", "a product has no id"},
        {R"({"server":"s","products":[{"id":"../x","version":"1","sha256":null}]})", "a product has no id"},
        {R"({"server":"s","products":[{"id":"a","sha256":null}]})", "a has no version"},
        {R"({"server":"s","products":[{"id":"a","version":"1"}]})", "a has no sha256"},
        {R"({"server":"s","products":[{"id":"a","version":"1","sha256":"abc"}]})", "a has no sha256"},
        {R"({"server":"s","products":[{"id":"a","development":false}]})", "a: \"development\" is not true"},
        {R"({"server":"s","products":[{"id":"a","development":true},{"id":"a","development":true}]})",
         "a is listed twice"},
    };
    for (const auto& [text, why] : cases) {
        try {
            krl::read_manifest(text);
            ADD_FAILURE() << "read: " << text;
        } catch (const krl::CommandError& e) {
            EXPECT_EQ(std::string(e.what()), "the manifest is not readable: " + why) << text;
        }
    }
}

TEST(StudioManifest, SumsReadAsSha256sumWritesThem) {
    const std::string text = krl::sums_text({{kSha, "a-1.zip"}, {std::string(64, 'b'), "b c-2.zip"}});
    EXPECT_EQ(text, kSha + "  a-1.zip\n" + std::string(64, 'b') + "  b c-2.zip\n");
    const auto sums = krl::read_sums(text + std::string(64, 'C') + " *c-3.zip\r\n");
    EXPECT_EQ(sums, (std::map<std::string, std::string>{
                        {"a-1.zip", kSha}, {"b c-2.zip", std::string(64, 'b')}, {"c-3.zip", std::string(64, 'c')}}));
    for (const auto& bad : std::vector<std::string>{"abc  a.zip\n", kSha + " a.zip\n", kSha + "  \n"})
        EXPECT_THROW(krl::read_sums(bad), krl::CommandError) << bad;
}

}  // namespace
