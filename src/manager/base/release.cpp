#include "manager/base/release.hpp"

#include <limits>

#include "manager/text/json_reading.hpp"

namespace krl {
namespace {

// A member the reader looks for: absent, present with the right type, or unreadable.
enum class Found { absent, ok, wrong };

Found read_text(const nlohmann::json& object, const char* name, std::string& out) {
    auto it = object.find(name);
    if (it == object.end()) return Found::absent;
    if (!it->is_string()) return Found::wrong;
    out = it->get<std::string>();
    return Found::ok;
}

Found read_size(const nlohmann::json& object, const char* name, std::uint64_t& out) {
    auto it = object.find(name);
    if (it == object.end()) return Found::absent;
    // The parser keeps a number written with a decimal point or an exponent as a float,
    // and a negative one as a signed integer; neither is a length.
    if (!it->is_number_unsigned()) return Found::wrong;
    out = it->get<std::uint64_t>();
    return Found::ok;
}

Found read_time(const nlohmann::json& object, const char* name, std::int64_t& out) {
    auto it = object.find(name);
    if (it == object.end()) return Found::absent;
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return Found::wrong;
        out = static_cast<std::int64_t>(value);
        return Found::ok;
    }
    // Integers below the signed 64-bit range are read as floats by the parser, so they
    // are refused here too.
    if (!it->is_number_integer()) return Found::wrong;
    out = it->get<std::int64_t>();
    return Found::ok;
}

}  // namespace

std::optional<Release> read_release(const nlohmann::json& value) {
    if (!value.is_object() || has_repeated_members(value)) return std::nullopt;
    Release release;
    for (auto [name, field] : {std::pair{"version", &release.version}, std::pair{"platform", &release.platform},
                               std::pair{"url", &release.url}, std::pair{"sha256", &release.sha256}}) {
        if (read_text(value, name, *field) != Found::ok) return std::nullopt;
    }
    if (read_size(value, "size", release.size) != Found::ok) return std::nullopt;
    for (auto [name, field] : {std::pair{"notes", &release.notes}, std::pair{"signature", &release.signature}}) {
        if (read_text(value, name, *field) == Found::wrong) return std::nullopt;
    }
    if (read_time(value, "created", release.created) == Found::wrong) return std::nullopt;
    return release;
}

}  // namespace krl
