// Full lower-casing and character properties with ICU.
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "platform/platform.hpp"
#include "platform/utf8.hpp"

namespace krl::platform {

std::string lower_case(std::string_view text) {
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result independent of the user's language: under Turkish rules "I"
    // would become a dotless "ı", not "i".
    unicode.toLower(icu::Locale::getRoot());
    std::string lowered;
    unicode.toUTF8String(lowered);
    return lowered;
}

bool is_letter_or_digit(char32_t c) {
    auto code = static_cast<UChar32>(c);
    // The mask covers all number categories, so "²" and "½" count as well as "7".
    return u_hasBinaryProperty(code, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(code) & U_GC_N_MASK) != 0;
}

// wchar_t holds a whole code point here.
std::wstring wide_text(std::string_view utf8) {
    std::wstring wide;
    // next_code_point moves i forward itself, so the loop has no step.
    for (std::size_t i = 0; i < utf8.size();) wide.push_back(static_cast<wchar_t>(next_code_point(utf8, i)));
    return wide;
}

std::string utf8_from_wide(std::wstring_view wide) {
    std::string text;
    for (const wchar_t unit : wide) {
        const auto c = static_cast<char32_t>(unit);
        // Surrogates have no UTF-8 form; a negative wchar_t became a huge char32_t above, so the
        // upper bound catches it too.
        append_utf8(text, (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF ? U'\uFFFD' : c);
    }
    return text;
}

}  // namespace krl::platform
