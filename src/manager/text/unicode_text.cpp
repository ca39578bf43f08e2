#include "manager/text/unicode_text.hpp"

#include <type_traits>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace krl {

std::string utf8_or_replaced(std::string_view bytes) {
    std::string text;
    icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())))
        .toUTF8String(text);
    return text;
}

std::string path_text_lossy(const std::filesystem::path& path) {
    using Native = std::filesystem::path::value_type;
    if constexpr (std::is_same_v<Native, char>) {
        return utf8_or_replaced(path.native());
    } else {
        // UTF-16 names: an unpaired surrogate becomes U+FFFD on the way to UTF-8.
        const auto& native = path.native();
        std::string text;
        icu::UnicodeString(reinterpret_cast<const char16_t*>(native.data()), static_cast<int32_t>(native.size()))
            .toUTF8String(text);
        return text;
    }
}

std::string lower_case(std::string_view text) {
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string lowered;
    unicode.toUTF8String(lowered);
    return lowered;
}

bool is_letter_or_digit(char32_t c) {
    auto code = static_cast<UChar32>(c);
    return u_hasBinaryProperty(code, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(code) & U_GC_N_MASK) != 0;
}

}  // namespace krl
