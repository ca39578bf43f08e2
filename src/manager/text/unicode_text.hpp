// Unicode rules the core needs beyond plain bytes: turning names from the file system into
// text, full lower-casing, and which characters are letters or digits. ICU does them on
// Linux (unicode_text.cpp), the system's own Unicode support on Windows
// (unicode_text_windows.cpp); reading and writing UTF-8 is plain code (utf8_text.cpp).
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace krl {

// The bytes as UTF-8 text; every ill-formed sequence becomes U+FFFD.
std::string utf8_or_replaced(std::string_view bytes);

// A path as text for the page: ill-formed parts of its names become U+FFFD.
std::string path_text_lossy(const std::filesystem::path& path);

// Full Unicode lower-casing (one character may become several), language-neutral.
std::string lower_case(std::string_view text);

// True for a character with the Alphabetic property or a numeric general category.
bool is_letter_or_digit(char32_t c);

// Decodes the character at byte `i` of UTF-8 text and moves `i` past it. An ill-formed
// sequence gives U+FFFD and moves past its longest well-formed beginning (at least one
// byte), as the Unicode standard recommends and ICU does.
char32_t next_code_point(std::string_view text, std::size_t& i);

// Appends the character as UTF-8.
void append_utf8(std::string& text, char32_t c);

}  // namespace krl
