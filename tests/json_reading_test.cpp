// The JSON reader that marks objects holding a repeated member: the same values as the
// ordinary parser, marks exactly where repeats were, and the same refusals.
#include <functional>
#include <gtest/gtest.h>
#include <optional>

#include "manager/catalogue/catalogue_reader.hpp"
#include "manager/text/json_reading.hpp"

namespace {

using nlohmann::json;

// The value without its marks, and the paths of the marked objects.
json unmarked(const json& value, const std::string& path, std::vector<std::string>& marked) {
    if (value.is_array()) {
        json out = json::array();
        for (std::size_t i = 0; i < value.size(); ++i)
            out.push_back(unmarked(value[i], path + "/" + std::to_string(i), marked));
        return out;
    }
    if (!value.is_object()) return value;
    if (krl::has_repeated_members(value)) marked.push_back(path);
    json out = json::object();
    for (const auto& [name, member] : value.items())
        if (json(name).dump(-1, ' ', false, json::error_handler_t::replace) != "\"\xEF\xBF\xBDrepeated\"")
            out[name] = unmarked(member, path + "/" + name, marked);
    return out;
}

TEST(JsonReading, SameValuesAsTheParserWithRepeatsMarked) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {R"({"a":1,"b":[true,null,1.5,-3,18446744073709551615,"x"]})", {}},
        {R"({"a":1,"a":2})", {""}},
        {R"({"a":{"b":1,"b":{"c":1,"c":2}},"d":[{"e":1},{"e":1,"e":1}]})", {"/a", "/a/b", "/d/1"}},
        {R"([{"x":1,"y":2,"x":3}])", {"/0"}},
        {R"(  "text"  )", {}},
        {R"({})", {}},
    };
    for (const auto& [text, expected_marks] : cases) {
        std::vector<std::string> marked;
        const json value = unmarked(krl::parse_json_marking_repeats(text), "", marked);
        EXPECT_EQ(value, json::parse(text)) << text;  // the last of repeated members wins, as there
        std::sort(marked.begin(), marked.end());
        EXPECT_EQ(marked, expected_marks) << text;
    }
    EXPECT_FALSE(krl::has_repeated_members(json::parse(R"({"a":1})")));
    EXPECT_FALSE(krl::has_repeated_members(json::array()));
}

TEST(JsonReading, RefusesWhatTheParserRefuses) {
    for (const std::string bad : {"", "{", "[1,]", "{} x", "{\"a\" 1}", "\"\xff\"", "nul", "01"}) {
        EXPECT_THROW(krl::parse_json_marking_repeats(bad), json::parse_error) << bad;
        EXPECT_THROW(json::parse(bad), json::parse_error) << bad;
    }
}

TEST(JsonReading, NumbersBeyondTheRangeOfADoubleFailAsInTheParser) {
    // The parser reports these as out of range, not as bad syntax; they must come out with
    // that type, whole, as the ordinary parser throws them.
    for (const std::string text : {"1e400", "[-1e400]", R"({"a":{"b":1.8e308}})"}) {
        EXPECT_THROW(krl::parse_json_marking_repeats(text), json::out_of_range) << text;
        EXPECT_THROW(json::parse(text), json::out_of_range) << text;
    }
}

// The text at a path, found in one pass, is what the parsed value holds there.
TEST(JsonReading, TextAtAPathIsWhatTheParsedValueHolds) {
    const auto expected = [](const std::string& text, const std::vector<std::string>& path) -> std::optional<std::string> {
        const json* at = nullptr;
        const json value = json::parse(text);
        at = &value;
        for (const auto& step : path) {
            if (!at->is_object() || !at->contains(step)) return std::nullopt;
            at = &(*at)[step];
        }
        if (!at->is_string()) return std::nullopt;
        return at->get<std::string>();
    };
    const std::vector<std::string> texts = {
        R"({"detail":{"message":"wrong code"}})",
        R"({"detail":"wrong code"})",
        R"({"message":"wrong code"})",
        R"({"detail":{"message":5}})",
        R"({"detail":{"message":"a"},"detail":{"message":"b"}})",
        R"({"detail":{"message":"a"},"detail":{"other":"b"}})",
        R"({"detail":{"message":"a"},"detail":5})",
        R"({"detail":{"message":"a","message":null}})",
        R"({"detail":{"message":null,"message":"b"}})",
        R"({"x":{"detail":{"message":"deeper"}},"detail":{"inner":{"message":"no"}}})",
        R"([{"detail":{"message":"in a list"}}])",
        R"({"detail":[{"message":"in a list"}]})",
        R"({"detail":{"message":{"message":"x"}},"message":"top"})",
        R"({"token":"t","email":"e@x","nested":{"token":"no"}})",
        R"({"token":["t"],"email":"e"})",
        R"("token")",
        R"(null)",
    };
    for (const auto& text : texts) {
        for (const auto& path : std::vector<std::vector<std::string>>{{"detail", "message"}, {"token"}, {"email"}}) {
            std::optional<std::string> read;
            if (path.size() == 2) read = krl::read_text_at(text, {path[0], path[1]});
            else read = krl::read_text_at(text, {path[0]});
            EXPECT_EQ(read, expected(text, path)) << text << " at " << path[0];
        }
        EXPECT_NO_THROW(krl::check_json_text(text)) << text;
    }
    for (const std::string bad : {"", "{", "[1,]", "{} x", "{\"detail\":{\"message\":\"a\"}"}) {
        EXPECT_THROW(krl::read_text_at(bad, {"detail", "message"}), json::parse_error) << bad;
        EXPECT_THROW(krl::check_json_text(bad), json::parse_error) << bad;
    }
    EXPECT_THROW(krl::check_json_text("[1e400]"), json::out_of_range);
}

// One depth limit for every reader of answers: 64 levels are read, 65 are refused as
// unreadable, before a hostile answer of many "[" costs anything but its reading.
TEST(JsonReading, EveryReaderRefusesNestingDeeperThanTheLimit) {
    // Levels of `open`, a value in the middle where an object needs one, then the closes.
    const auto nested = [](std::size_t levels, const std::string& open, const std::string& close) {
        std::string text;
        for (std::size_t i = 0; i < levels; ++i) text += open;
        if (open != "[") text += "0";
        for (std::size_t i = 0; i < levels; ++i) text += close;
        return text;
    };
    const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> readers = {
        {"value", [](const std::string& t) { krl::parse_json_marking_repeats(t); }},
        {"check", [](const std::string& t) { krl::check_json_text(t); }},
        {"text at", [](const std::string& t) { krl::read_text_at(t, {"detail", "message"}); }},
        {"catalogue", [](const std::string& t) { krl::read_catalogue_text(t, "linux"); }},
        {"releases", [](const std::string& t) { krl::read_release_list_text(t, "linux"); }},
    };
    for (const auto& [name, read] : readers) {
        for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"{\"products\":", "}"}}) {
            EXPECT_NO_THROW(read(nested(krl::kMaxJsonDepth, open, close))) << name << " " << open;
            try {
                read(nested(krl::kMaxJsonDepth + 1, open, close));
                ADD_FAILURE() << name << " read 65 levels of " << open;
            } catch (const json::parse_error& e) {
                EXPECT_NE(std::string(e.what()).find("nesting deeper than 64 levels"), std::string::npos) << e.what();
            }
        }
        // A million "[" without an end: refused at the limit, not at the end of the text.
        EXPECT_THROW(read(std::string(1 << 20, '[')), json::parse_error) << name;
    }
}

}  // namespace
