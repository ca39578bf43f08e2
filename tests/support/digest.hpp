#pragma once

#include <string>

namespace krl::test {

// The SHA-256 of `bytes` as 64 lower-case hex digits, the form a release's `sha256` takes.
std::string sha256_hex(const std::string& bytes);

}  // namespace krl::test
