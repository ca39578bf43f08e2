#pragma once

#include <string>

namespace krl::test {

// The SHA-256 of `bytes` as 64 lower-case hex digits, the form a release's `sha256` takes.
std::string sha256_hex(const std::string& bytes);

// The SHA-512 of the bytes as 128 lower-case hexadecimal digits.
std::string sha512_hex(const std::string& bytes);

}  // namespace krl::test
