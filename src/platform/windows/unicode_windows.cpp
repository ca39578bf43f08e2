// Full lower-casing and character properties with the system's own Unicode support: Windows
// lower-cases (LCMapStringEx), classifies characters (GetStringTypeW) and gives their
// compatibility forms (NormalizeString). What those calls do not do by themselves is added
// here: the two lower-casings that depend on more than the character itself (İ becomes i
// with a combining dot; a capital sigma at the end of a word becomes the final sigma), as
// full Unicode lower-casing has them. Not covered: letters beyond U+FFFF that have no
// compatibility form (rare ideographs, historic scripts) count as neither letter nor digit.
#include "platform/platform.hpp"
#include "platform/windows/win_support.hpp"
#include "platform/utf8.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <vector>

namespace krl::platform {

namespace {

// The system's character types of each UTF-16 unit.
std::vector<WORD> character_types(std::u16string_view units, DWORD kind) {
    std::vector<WORD> types(units.size());
    if (!units.empty())
        ::GetStringTypeW(kind, reinterpret_cast<LPCWCH>(units.data()), static_cast<int>(units.size()), types.data());
    return types;
}

// The characters lower-casing looks through when it decides whether a sigma ends a word:
// combining marks, format characters and the marks that may stand inside a word.
bool is_case_ignorable(char16_t unit, WORD type1, WORD type3) {
    switch (unit) {
    case u'\'': case u'.': case u':': case u'^': case u'`':
    case 0x00AD: case 0x00B7: case 0x2018: case 0x2019: case 0x2024: case 0x2027: case 0xFE13: case 0xFE52:
    case 0xFE55: case 0xFF07: case 0xFF0E: case 0xFF1A:
        return true;
    default:
        break;
    }
    if (unit >= 0x200B && unit <= 0x200F) return true;  // zero-width spaces and joiners, marks
    (void)type1;
    return (type3 & (C3_NONSPACING | C3_DIACRITIC)) != 0;
}

bool is_cased(WORD type1) { return (type1 & (C1_UPPER | C1_LOWER)) != 0; }

}  // namespace

std::string lower_case(std::string_view text) {
    // İ (U+0130) lower-cases to two characters, i and a combining dot above.
    std::u16string source;
    for (char16_t unit : utf16_of(text)) {
        if (unit == 0x0130) source += u"i\u0307";
        else source += unit;
    }
    if (source.empty()) return {};

    std::u16string lowered(source.size(), u'\0');
    const int length = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, reinterpret_cast<LPCWSTR>(source.data()),
                                       static_cast<int>(source.size()), reinterpret_cast<LPWSTR>(lowered.data()),
                                       static_cast<int>(lowered.size()), nullptr, nullptr, 0);
    if (length <= 0) return utf8_of(source);
    lowered.resize(static_cast<std::size_t>(length));
    if (lowered.size() != source.size()) return utf8_of(lowered);  // no position to match up

    // Σ at the end of a word: a cased letter before it, none after it, looking through
    // case-ignorable characters on both sides.
    const auto type1 = character_types(source, CT_CTYPE1);
    const auto type3 = character_types(source, CT_CTYPE3);
    const auto ignorable = [&](std::size_t k) { return is_case_ignorable(source[k], type1[k], type3[k]); };
    for (std::size_t j = 0; j < source.size(); ++j) {
        if (source[j] != 0x03A3) continue;
        bool cased_before = false;
        for (std::size_t k = j; k-- > 0;) {
            if (ignorable(k)) continue;
            cased_before = is_cased(type1[k]);
            break;
        }
        bool cased_after = false;
        for (std::size_t k = j + 1; k < source.size(); ++k) {
            if (ignorable(k)) continue;
            cased_after = is_cased(type1[k]);
            break;
        }
        if (cased_before && !cased_after) lowered[j] = 0x03C2;
    }
    return utf8_of(lowered);
}

bool is_letter_or_digit(char32_t c) {
    std::u16string units;
    append_utf16(units, c);
    if (c < 0x10000) {
        const WORD type1 = character_types(units, CT_CTYPE1)[0];
        const WORD type3 = character_types(units, CT_CTYPE3)[0];
        // Letters of every script (alphabets, syllabaries, ideographs, the vowel signs of
        // Indic scripts) and decimal digits.
        if ((type1 & (C1_ALPHA | C1_DIGIT)) || (type3 & (C3_ALPHA | C3_VOWELMARK))) return true;
        if (type3 & C3_SYMBOL) return false;  // ™, ㏠: symbols even where they spell letters or digits
    }
    // The system has no query for the other numbers (½, ①, ⁰) or for characters beyond
    // U+FFFF; their compatibility form shows them: "1⁄2", "1", "0", and 𝐀 is "A".
    std::u16string folded(16, u'\0');
    const int length = ::NormalizeString(NormalizationKC, reinterpret_cast<LPCWSTR>(units.data()),
                                         static_cast<int>(units.size()), reinterpret_cast<LPWSTR>(folded.data()),
                                         static_cast<int>(folded.size()));
    if (length <= 0) return false;
    folded.resize(static_cast<std::size_t>(length));
    if (folded == units) return false;
    for (WORD type : character_types(folded, CT_CTYPE1))
        if (type & (C1_ALPHA | C1_DIGIT)) return true;
    return false;
}

std::wstring wide_text(std::string_view utf8) { return win::widen(utf8); }

std::string utf8_from_wide(std::wstring_view wide) { return win::narrow(wide); }

}  // namespace krl::platform
