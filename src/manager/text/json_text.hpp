// Writing JSON text directly, for results large enough that building a JSON value first
// would cost more than the work itself. The text matches nlohmann::json's compact dump.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace krl {

// Appends the text as a JSON string: quotes, backslashes and control characters escaped as
// the compact dump escapes them, other characters as they are. A byte that is not part of
// valid UTF-8 is written as U+FFFD, so the result is always valid JSON.
void append_json_string(std::string& out, std::string_view text);

void append_json_number(std::string& out, std::uint64_t value);
void append_json_number(std::string& out, std::int64_t value);

}  // namespace krl
