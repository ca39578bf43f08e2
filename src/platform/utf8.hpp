// UTF-8, read and written in one place for every layer: which byte sequences are well
// formed (no overlong forms, no surrogates, nothing above U+10FFFF), decoding with U+FFFD
// for what is not, encoding, and the conversions to and from UTF-16. Pure code with no
// system calls; it sits at the bottom so that the platform files and the core share it.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace krl {

// The length of the well-formed sequence that starts at byte `i` (1 for an ASCII byte),
// or 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// Decodes the character at byte `i` of UTF-8 text and moves `i` past it. An ill-formed
// sequence gives U+FFFD and moves past its longest well-formed beginning (at least one
// byte), as the Unicode standard recommends and ICU does.
char32_t next_code_point(std::string_view text, std::size_t& i);

// Appends the character as UTF-8.
void append_utf8(std::string& text, char32_t c);

// The bytes as UTF-8 text; every ill-formed sequence becomes U+FFFD (as next_code_point
// reads them).
std::string utf8_or_replaced(std::string_view bytes);

// Appends the character as one or two UTF-16 code units.
void append_utf16(std::u16string& units, char32_t c);

// UTF-8 text as UTF-16 code units; ill-formed sequences become U+FFFD.
std::u16string utf16_of(std::string_view utf8);

// UTF-16 code units as UTF-8 text; an unpaired surrogate becomes U+FFFD.
std::string utf8_of(std::u16string_view units);

}  // namespace krl
