// Unicode rules the core needs beyond plain bytes, done by ICU: turning names from the
// file system into text, full lower-casing, and which characters are letters or digits.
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

}  // namespace krl
