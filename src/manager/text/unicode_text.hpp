// Text from the file system and Unicode rules beyond plain bytes. Reading and writing
// UTF-8 is platform/utf8.hpp; full lower-casing and character properties are the
// system's own (ICU on Linux, the system's Unicode support on Windows), in platform.hpp.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "platform/utf8.hpp"

namespace krl {

// A path as UTF-8 text, as it is written in error texts. A name that is not well-formed
// Unicode (an unpaired surrogate on Windows, stray bytes are kept as they are elsewhere)
// gets U+FFFD for each unpaired surrogate; never throws. Any thread.
std::string path_text(const std::filesystem::path& path);

// The path's exact UTF-8 form, or nothing when its name is not well-formed Unicode (an
// unpaired surrogate on Windows, bytes that are not UTF-8 elsewhere). For texts that must
// name the very file, such as scripts. Any thread.
std::optional<std::string> exact_path_text(const std::filesystem::path& path);

// A path from UTF-8 text (an id, a name from a listing or an archive, a command-line
// argument), the same on every system: on Windows the text is read as UTF-8, never through
// the C run time's code page. Ill-formed bytes stay bytes on Linux and become U+FFFD on
// Windows. Any thread.
std::filesystem::path utf8_path(std::string_view text);

// A path as text for the page: ill-formed parts of its names become U+FFFD.
std::string path_text_lossy(const std::filesystem::path& path);

// Full Unicode lower-casing (one character may become several), language-neutral.
using platform::lower_case;

// True for a character with the Alphabetic property or a numeric general category.
using platform::is_letter_or_digit;

}  // namespace krl
