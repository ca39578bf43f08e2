// Hexadecimal digits, read and written in one place: keys, signatures, checksums.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krl {

// The value of one hexadecimal digit (either case), or -1 for any other character.
constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes of a text of hexadecimal digits (either case), or nothing when its length is
// odd or it holds any other character. The empty text gives no bytes.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text);

// Lower-case hexadecimal digits of the bytes, two for each.
std::string encode_hex(std::span<const std::uint8_t> bytes);

// A checksum's text as checksums are compared: its letters in lower case and nothing else
// changed (no trimming), so that "AB…" and "ab…" name one digest and " ab…" none.
std::string checksum_text(std::string_view text);

}  // namespace krl
