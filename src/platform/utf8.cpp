#include "platform/utf8.hpp"

namespace krl {
namespace {

// What a lead byte starts: the length of its sequence (0 for a byte that starts none)
// and the range its second byte must lie in; every later byte lies in 80..BF. The ranges
// leave out overlong forms (E0, F0), surrogates (ED) and everything above U+10FFFF (F4).
struct LeadRule {
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;
};

LeadRule lead_rule(unsigned char lead) {
    if (lead < 0x80) return {1};
    if (lead >= 0xC2 && lead <= 0xDF) return {2};
    if (lead == 0xE0) return {3, 0xA0};
    if (lead == 0xED) return {3, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF) return {3};
    if (lead == 0xF0) return {4, 0x90};
    if (lead >= 0xF1 && lead <= 0xF3) return {4};
    if (lead == 0xF4) return {4, 0x80, 0x8F};
    return {0};
}

unsigned char byte_at(std::string_view text, std::size_t i) { return static_cast<unsigned char>(text[i]); }

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
    const LeadRule rule = lead_rule(byte_at(text, i));
    if (rule.length == 0 || i + rule.length > text.size()) return 0;
    if (rule.length == 1) return 1;
    if (byte_at(text, i + 1) < rule.low || byte_at(text, i + 1) > rule.high) return 0;
    for (std::size_t k = 2; k < rule.length; ++k)
        if ((byte_at(text, i + k) & 0xC0) != 0x80) return 0;
    return rule.length;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_sequence_length(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

char32_t next_code_point(std::string_view text, std::size_t& i) {
    const unsigned char lead = byte_at(text, i++);
    LeadRule rule = lead_rule(lead);
    if (rule.length == 0) return 0xFFFD;
    if (rule.length == 1) return lead;
    char32_t c = lead & (0x7F >> rule.length);
    for (std::size_t k = 1; k < rule.length; ++k) {
        if (i >= text.size()) return 0xFFFD;
        const unsigned char next = byte_at(text, i);
        if (next < rule.low || next > rule.high) return 0xFFFD;  // `next` starts the next character
        c = (c << 6) | (next & 0x3F);
        ++i;
        rule.low = 0x80, rule.high = 0xBF;
    }
    return c;
}

void append_utf8(std::string& text, char32_t c) {
    if (c < 0x80) {
        text += static_cast<char>(c);
    } else if (c < 0x800) {
        text += static_cast<char>(0xC0 | (c >> 6));
        text += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        text += static_cast<char>(0xE0 | (c >> 12));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | (c >> 18));
        text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string utf8_or_replaced(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) append_utf8(text, next_code_point(bytes, i));
    return text;
}

void append_utf16(std::u16string& units, char32_t c) {
    if (c >= 0x10000) {
        units += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
        units += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
        units += static_cast<char16_t>(c);
    }
}

std::u16string utf16_of(std::string_view utf8) {
    std::u16string units;
    units.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) append_utf16(units, next_code_point(utf8, i));
    return units;
}

std::string utf8_of(std::u16string_view units) {
    std::string text;
    text.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        append_utf8(text, c);
    }
    return text;
}

}  // namespace krl
