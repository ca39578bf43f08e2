// JSON reading for records whose rules refuse repeated members. The ordinary parser keeps
// the last of two equal member names silently; this one marks every object that held a
// repeat, so that such a reader can refuse it while other readers go on as usual.
#pragma once
#include <nlohmann/json.hpp>
#include <string_view>

namespace krl {

// Parses one JSON value (white space around it allowed, nothing else). Throws
// nlohmann::json::parse_error on bad syntax and nlohmann::json::out_of_range for a number
// beyond the range of a double.
nlohmann::json parse_json_marking_repeats(std::string_view text);

// For the parse_error event of a SAX reader: throws the parser's failure with its own type,
// as the ordinary parser throws it (parse_error for bad syntax, out_of_range for a number
// beyond the range of a double), never as a type it does not have.
[[noreturn]] void rethrow_parse_failure(const nlohmann::detail::exception& error);

// True when `value` is an object that held a member name twice. The mark is a member
// whose name is not valid UTF-8, so it can never come from the text itself; records
// built from a marked object never copy it.
bool has_repeated_members(const nlohmann::json& value);

}  // namespace krl
