// The JSON the program prints carries no character a terminal acts on: the C1 controls and
// the bidirectional controls come out as \u escapes, in the writer itself and through the
// real krl (products --json, apply --dry-run --json, export) fed by a catalogue, a manifest
// and a plug-in folder that hold them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>

#include "manager/text/json_text.hpp"
#ifndef _WIN32
#include "support/dev_server_account.hpp"
#endif
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every hidden control with its escape, and neighbours that must stay as they are.
struct Hidden {
    const char* utf8;
    const char* escape;
};
constexpr Hidden kHidden[] = {
    {"\xC2\x80", "\\u0080"},     {"\xC2\x85", "\\u0085"},     {"\xC2\x9B", "\\u009b"},
    {"\xC2\x9F", "\\u009f"},     {"\xD8\x9C", "\\u061c"},     {"\xE2\x80\x8E", "\\u200e"},
    {"\xE2\x80\x8F", "\\u200f"}, {"\xE2\x80\xAA", "\\u202a"}, {"\xE2\x80\xAE", "\\u202e"},
    {"\xE2\x81\xA6", "\\u2066"}, {"\xE2\x81\xA9", "\\u2069"},
};
// U+00A0, U+061B, U+200D, U+2010, U+2029, U+202F, U+2065, U+206A, U+0100: not controls of either kind.
constexpr const char* kKept[] = {"\xC2\xA0", "\xD8\x9B", "\xE2\x80\x8D", "\xE2\x80\x90", "\xE2\x80\xA9",
                                 "\xE2\x80\xAF", "\xE2\x81\xA5", "\xE2\x81\xAA", "\xC4\x80"};

// True when the text holds a raw C1 control (UTF-8 C2 80 to C2 9F) or bidirectional control.
bool holds_hidden_control(const std::string& text) {
    for (const auto& hidden : kHidden)
        if (text.find(hidden.utf8) != std::string::npos) return true;
    return false;
}

TEST(JsonOutput, TheWriterEscapesEveryHiddenControlAndNothingElse) {
    for (const auto& hidden : kHidden) {
        const std::string text = std::string("a") + hidden.utf8 + "b" + hidden.utf8;
        const std::string expected = std::string("\"a") + hidden.escape + "b" + hidden.escape + "\"";
        std::string direct;
        krl::append_json_string(direct, text);
        EXPECT_EQ(direct, expected) << hidden.escape;
        EXPECT_EQ(krl::dump_json(json(text)), expected) << hidden.escape;
        EXPECT_EQ(krl::dump_json(json{{text, text}}, 2), "{\n  " + expected + ": " + expected + "\n}") << hidden.escape;
        EXPECT_EQ(json::parse(direct), text) << "the escape reads back as the same text";
    }
    for (const char* kept : kKept) {
        const std::string text = std::string("x") + kept;
        std::string direct;
        krl::append_json_string(direct, text);
        EXPECT_EQ(direct, json(text).dump());
        EXPECT_EQ(krl::dump_json(json(text)), json(text).dump());
    }
    // Bytes that are not UTF-8 and C0 controls keep their forms beside the new escapes.
    std::string mixed;
    krl::append_json_string(mixed, "\x01\xC2\x9B\xff\n");
    EXPECT_EQ(mixed, "\"\\u0001\\u009b\xEF\xBF\xBD\\n\"");
}

// The development server runs as a child process on Linux only; the writer above is the
// same on both systems.
#ifndef _WIN32
class JsonOutputOfKrl : public krl::test::DevServerAccount {
protected:
    void SetUp() override {
        // The sample catalogue with a name and a description that carry the controls.
        json catalogue = json::parse(krl::test::read_file(fs::path(KRL_SOURCE_DIR) / "devserver/catalogue.json"));
        catalogue["products"][0]["name"] = std::string("Prism\xC2\x9B" "31m EQ");
        catalogue["products"][0]["description"] = std::string("\xE2\x80\xAE" "rezilauqe\xE2\x81\xA6");
        krl::test::write_file(dir_ / "catalogue.json", catalogue.dump());
        start_signed_in({"--catalogue", (dir_ / "catalogue.json").string()});
    }
};

TEST_F(JsonOutputOfKrl, ProductsApplyAndExportPrintTheControlsEscaped) {
    const auto products = krl({"products", "--json"});
    ASSERT_EQ(products.status, 0) << products.err;
    EXPECT_FALSE(holds_hidden_control(products.out)) << products.out;
    EXPECT_NE(products.out.find("Prism\\u009b31m EQ"), std::string::npos) << products.out;
    EXPECT_NE(products.out.find("\\u202erezilauqe\\u2066"), std::string::npos) << products.out;
    const json answer = json::parse(products.out);
    EXPECT_EQ(answer["products"][0]["name"], "Prism\xC2\x9B" "31m EQ");

    // A plug-in bundle on disk whose name carries them, which export lists as it finds it.
    const std::string odd_id = "odd\xC2\x9B" "2J\xE2\x80\xAE";
    const auto bundle = dir_ / "vst3/Kavrel Audio" / (odd_id + ".vst3");
    fs::create_directories(bundle / "Contents");
    krl::test::write_file(bundle / "Contents/Info.plist",
                          "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key>"
                          "<string>1.0\xC2\x9B</string></dict></plist>");
    const auto exported = krl({"export"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    EXPECT_FALSE(holds_hidden_control(exported.out)) << exported.out;
    EXPECT_NE(exported.out.find("odd\\u009b2J\\u202e"), std::string::npos) << exported.out;

    // A manifest that names the same bundle at another version: the plan's line holds both.
    krl::test::write_file(dir_ / "manifest.json",
                          json{{"server", server_->url()},
                               {"products", {{{"id", odd_id}, {"version", "2.0\xE2\x81\xA9"}, {"sha256", nullptr}}}}}
                              .dump());
    const auto plan = krl({"apply", (dir_ / "manifest.json").string(), "--dry-run", "--json"});
    EXPECT_FALSE(holds_hidden_control(plan.out + plan.err)) << plan.out << plan.err;
    ASSERT_EQ(plan.status, 0) << plan.err;
    EXPECT_NE(plan.out.find("odd\\u009b2J\\u202e"), std::string::npos) << plan.out;
    std::istringstream lines(plan.out);
    for (std::string line; std::getline(lines, line);) EXPECT_TRUE(json::accept(line)) << line;
}
#endif

}  // namespace
