// Canonical JSON as TUF signs it (the OLPC form): the bytes a signature covers.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

namespace krl::trust {

// The canonical text of a value: object members sorted by the bytes of their names, no
// white space, texts with only '"' and '\' escaped (every other byte as it is), integers in
// decimal, true, false and null. Throws std::invalid_argument for a number with a fraction
// or an exponent (canonical JSON has none) and for a member name that is the repeat mark
// of json_reading.hpp. Pure; any thread.
std::string canonical_json(const nlohmann::json& value);

}  // namespace krl::trust
