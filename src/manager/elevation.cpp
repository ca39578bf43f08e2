/*
 * Prepares paths and text for a PowerShell command line: path_text yields UTF-8, ps_quote wraps
 * text as a literal, and encode_command packs a whole script. encode_command walks its input
 * through next_code_point, which advances the index by at least one byte per call, so the loop
 * ends on malformed input too.
 */
#include "elevation.hpp"

#include <openssl/evp.h>
#include <vector>

namespace krl {
namespace {

// Decodes one UTF-8 sequence at `i`, advancing it; a malformed one gives U+FFFD and
// skips one byte.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the ASCII test below.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    int extra = 0;
    char32_t cp = 0, min = 0;
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        extra = 1, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, cp = lead & 0x07, min = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    if (i + static_cast<std::size_t>(extra) >= text.size()) {  // cut short
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k <= extra; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // C0 AF would decode to 0x2F, below the two-byte minimum 0x80, so it is refused; AF is then
    // read on its own and gives a second U+FFFD.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += extra + 1;
    return cp;
}

}  // namespace

std::string path_text(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string ps_quote(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') quoted += '\'';
        quoted += c;
    }
    quoted += '\'';
    return quoted;
}

std::string encode_command(std::string_view text) {
    std::vector<unsigned char> units;
    units.reserve(text.size() * 2);
    const auto put = [&units](char16_t unit) {
        units.push_back(static_cast<unsigned char>(unit & 0xFF));
        units.push_back(static_cast<unsigned char>(unit >> 8));
    };
    for (std::size_t i = 0; i < text.size();) {
        const char32_t cp = next_code_point(text, i);
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600 after the subtraction: the upper ten bits give D83D, the lower
            // ten DE00, stored as 3D D8 00 DE.
            put(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            put(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            put(static_cast<char16_t>(cp));
        }
    }
    std::string encoded(4 * ((units.size() + 2) / 3), '\0');
    // EVP_EncodeBlock also writes a closing zero, which lands on the string's own terminator. "A"
    // is the bytes 41 00 and becomes "QQA=".
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), units.data(),
                                       static_cast<int>(units.size()));
    encoded.resize(static_cast<std::size_t>(length));
    return encoded;
}

}  // namespace krl
