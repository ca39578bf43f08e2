// One published file of a plug-in or of the manager, as the server lists it, the page
// shows it and `install` receives it back.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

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

// One member of a release as JSON: its name and the field that holds its value.
struct ReleaseField {
    std::string_view name;
    std::variant<std::string Release::*, std::uint64_t Release::*, std::int64_t Release::*> field;
};

// Every member of a release, in the record's own order (the order `app_update` writes).
// Every writer of a release walks this table or the one below.
inline constexpr std::array<ReleaseField, 8> kReleaseFields = {{
    {"version", &Release::version},
    {"platform", &Release::platform},
    {"url", &Release::url},
    {"sha256", &Release::sha256},
    {"size", &Release::size},
    {"notes", &Release::notes},
    {"created", &Release::created},
    {"signature", &Release::signature},
}};

// The same members in ascending byte order of their names (the order of objects assembled
// as JSON values, such as the `products` result): created, notes, platform, sha256,
// signature, size, url, version.
inline constexpr std::array<ReleaseField, 8> kReleaseFieldsByName = [] {
    auto fields = kReleaseFields;
    std::sort(fields.begin(), fields.end(), [](const ReleaseField& a, const ReleaseField& b) { return a.name < b.name; });
    return fields;
}();

// Calls visit(name, value) for each member of the release in the order of `fields`.
template <class Visit>
void visit_release(const Release& release, const std::array<ReleaseField, 8>& fields, Visit&& visit) {
    for (const auto& f : fields)
        std::visit([&](auto member) { visit(f.name, release.*member); }, f.field);
}

}  // namespace krl
