// One published file of a plug-in or of the manager, as the server lists it, the page
// shows it and `install` receives it back.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace krl {

struct Release {
    std::string version;
    std::string platform;
    std::string url;
    std::string sha256;  // 64 hexadecimal digits, either case
    std::uint64_t size = 0;
    std::string notes;
    std::int64_t created = 0;  // seconds since 1970-01-01 00:00 UTC
    std::string signature;     // the manager's update signature; plug-ins leave it empty
    bool operator==(const Release&) const = default;
};

// Reads a release from a JSON value. Members may come in any order and unknown ones are
// ignored; the release is unreadable (nothing) when the value is not an object, a required
// member (version, platform, url, sha256, size) is missing, a member occurs twice (objects
// parsed with parse_json_marking_repeats carry that mark), or a member's JSON type does not
// fit: `size` must be a non-negative integer without a decimal point or exponent, `created`
// an integer in the signed 64-bit range, and the texts must be texts (null included).
std::optional<Release> read_release(const nlohmann::json& value);

// The release as a JSON object whose members come out in ascending byte order:
// created, notes, platform, sha256, signature, size, url, version.
nlohmann::json release_to_json(const Release& release);

}  // namespace krl
