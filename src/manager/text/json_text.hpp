// Writing JSON text: directly, for results large enough that building a JSON value first
// would cost more than the work itself, or from a JSON value. Every JSON text the program
// prints or answers with comes through here, so that none of it carries a character a
// terminal or a text view acts on: the C1 controls (U+0080 to U+009F, U+009B is a CSI) and
// the bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069)
// are written as \u escapes, which every JSON reader turns back into the same text.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace krl {

// Appends the text as a JSON string: quotes, backslashes and C0 controls escaped as the
// compact dump escapes them, the C1 and bidirectional controls as \u escapes, other
// characters as they are. A byte that is not part of valid UTF-8 is written as U+FFFD, so
// the result is always valid JSON. Any thread.
void append_json_string(std::string& out, std::string_view text);

// Rewrites the C1 and bidirectional controls in JSON text (which can stand only inside its
// strings) as \u escapes; the rest of the text is left as it is. Any thread.
void escape_hidden_controls(std::string& json_text);

// A JSON value (nlohmann::json or ordered_json) as text: its dump with `indent` (-1:
// compact) and the controls above escaped. Throws nlohmann's type_error, as dump does, for
// a string that is not valid UTF-8. Any thread.
template <class Json>
std::string dump_json(const Json& value, int indent = -1) {
    std::string text = value.dump(indent);
    escape_hidden_controls(text);
    return text;
}

void append_json_number(std::string& out, std::uint64_t value);
void append_json_number(std::string& out, std::int64_t value);

}  // namespace krl
