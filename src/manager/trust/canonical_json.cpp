#include "manager/trust/canonical_json.hpp"

#include <stdexcept>

#include "manager/text/json_reading.hpp"

namespace krl::trust {
namespace {

void append_text(std::string& out, const std::string& text) {
    out += '"';
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

void append(std::string& out, const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
    case Type::null: out += "null"; break;
    case Type::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case Type::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
    case Type::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
    case Type::string: append_text(out, value.get_ref<const std::string&>()); break;
    case Type::array: {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += ',';
            first = false;
            append(out, element);
        }
        out += ']';
        break;
    }
    case Type::object: {
        if (has_repeated_members(value)) throw std::invalid_argument("an object holds a member twice");
        // nlohmann's object is a std::map over std::string, whose order is the bytes' order
        // (char_traits<char> compares as unsigned char): the canonical order.
        out += '{';
        bool first = true;
        for (const auto& [name, member] : value.items()) {
            if (!first) out += ',';
            first = false;
            append_text(out, name);
            out += ':';
            append(out, member);
        }
        out += '}';
        break;
    }
    default: throw std::invalid_argument("canonical JSON has no fractions, exponents or binary values");
    }
}

}  // namespace

std::string canonical_json(const nlohmann::json& value) {
    std::string out;
    append(out, value);
    return out;
}

}  // namespace krl::trust
