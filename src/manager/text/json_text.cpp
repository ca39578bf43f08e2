#include "manager/text/json_text.hpp"

#include <algorithm>
#include <charconv>

#include "manager/text/hex.hpp"
#include "platform/utf8.hpp"

namespace krl {

namespace {

// The code point of the hidden control that starts at byte `i` of well-formed UTF-8, the
// length of its sequence in `length`; 0 when another character starts there.
char32_t hidden_control_at(std::string_view text, std::size_t i, std::size_t length) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    if (length == 2) {
        if (byte(0) == 0xC2 && byte(1) <= 0x9F) return byte(1);              // U+0080 to U+009F
        if (byte(0) == 0xD8 && byte(1) == 0x9C) return 0x061C;
        return 0;
    }
    if (length != 3 || byte(0) != 0xE2) return 0;
    const char32_t c = 0x2000 | (char32_t{byte(1) & 0x3Fu} << 6) | (byte(2) & 0x3Fu);
    if (c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) return c;
    return 0;
}

void append_escape(std::string& out, char32_t c) {
    static constexpr char digits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(c >> shift) & 0xF];
}

}  // namespace

void escape_hidden_controls(std::string& json_text) {
    std::string out;
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < json_text.size();) {
        if (static_cast<unsigned char>(json_text[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t len = std::max<std::size_t>(utf8_sequence_length(json_text, i), 1);
        if (const char32_t c = hidden_control_at(json_text, i, len)) {
            if (out.empty()) out.reserve(json_text.size() + 16);
            out.append(json_text, run, i - run);
            append_escape(out, c);
            run = i + len;
        }
        i += len;
    }
    if (run == 0) return;  // nothing to escape: the text stays as it is
    out.append(json_text, run, std::string::npos);
    json_text = std::move(out);
}

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            if (std::size_t len = utf8_sequence_length(text, i)) {
                if (const char32_t hidden = hidden_control_at(text, i, len)) {
                    out.append(text.data() + run, i - run);
                    append_escape(out, hidden);
                    run = i += len;
                    continue;
                }
                i += len;
                continue;
            }
        }
        out.append(text.data() + run, i - run);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += encode_hex(std::span<const std::uint8_t>(&c, 1));
            } else {
                out += "\xEF\xBF\xBD";  // not UTF-8
            }
        }
        run = ++i;
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

void append_json_number(std::string& out, std::uint64_t value) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, end);
}

void append_json_number(std::string& out, std::int64_t value) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, end);
}

}  // namespace krl
