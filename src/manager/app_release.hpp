// The manager's own releases: the newest one for this platform that the vendor's server
// offers, how versions are ordered, and whether this copy can replace itself.
#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

namespace krl {

// True when version a is newer than b. Both are split at "." and "-"; each piece is an
// unsigned 64-bit number with an optional leading "+", anything else counts as 0, and a
// missing piece is 0.
bool is_newer_version(std::string_view a, std::string_view b);

}  // namespace krl
