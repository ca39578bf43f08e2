// The JSON reader that marks objects holding a repeated member: the same values as the
// ordinary parser, marks exactly where repeats were, and the same refusals.
#include <gtest/gtest.h>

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

}  // namespace
