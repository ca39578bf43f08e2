// Text from the file system and Unicode rules beyond plain bytes. Reading and writing
// UTF-8 is platform/utf8.hpp; full lower-casing and character properties are the
// system's own (ICU on Linux, the system's Unicode support on Windows), in platform.hpp.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "platform/utf8.hpp"

namespace krl {

// A path as UTF-8 text, as it is written in scripts and error texts.
std::string path_text(const std::filesystem::path& path);

// A path as text for the page: ill-formed parts of its names become U+FFFD.
std::string path_text_lossy(const std::filesystem::path& path);

// Full Unicode lower-casing (one character may become several), language-neutral.
using platform::lower_case;

// True for a character with the Alphabetic property or a numeric general category.
using platform::is_letter_or_digit;

}  // namespace krl
