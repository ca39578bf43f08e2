// JSON reading for records whose rules refuse repeated members. The ordinary parser keeps
// the last of two equal member names silently; this one marks every object that held a
// repeat, so that such a reader can refuse it while other readers go on as usual.
#pragma once
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace krl {

// The deepest nesting of objects and arrays any reader here accepts. The program's own
// records go four levels deep; a text nested deeper is refused as unreadable, so that a
// hostile answer of a million "[" costs nothing but its reading.
inline constexpr std::size_t kMaxJsonDepth = 64;

// For a SAX reader: throws the parse_error that a text nested deeper than kMaxJsonDepth
// gives ("... nesting deeper than 64 levels").
[[noreturn]] void throw_too_deep();

// Parses one JSON value (white space around it allowed, nothing else). Throws
// nlohmann::json::parse_error on bad syntax or nesting deeper than kMaxJsonDepth, and
// nlohmann::json::out_of_range for a number beyond the range of a double.
nlohmann::json parse_json_marking_repeats(std::string_view text);

// Checks that the text is one JSON value, building nothing. Throws as
// parse_json_marking_repeats does.
void check_json_text(std::string_view text);

// The text at a path of object members (such as "detail", "message") in a JSON text, as
// the ordinary parser would give it (a repeated member's last value counts), or nothing
// when a step is missing, not an object, or the value is not a text. Holds nothing but that
// text while reading. Throws as parse_json_marking_repeats does.
std::optional<std::string> read_text_at(std::string_view text, std::initializer_list<std::string_view> path);

// For the parse_error event of a SAX reader: throws the parser's failure with its own type,
// as the ordinary parser throws it (parse_error for bad syntax, out_of_range for a number
// beyond the range of a double), never as a type it does not have.
[[noreturn]] void rethrow_parse_failure(const nlohmann::detail::exception& error);

// True when `value` is an object that held a member name twice. The mark is a member
// whose name is not valid UTF-8, so it can never come from the text itself; records
// built from a marked object never copy it.
bool has_repeated_members(const nlohmann::json& value);

}  // namespace krl
