#include "shell/bridge_messages.hpp"

#include <nlohmann/json.hpp>

namespace krl::shell {

namespace {

using nlohmann::json;

std::optional<json> parse_object(std::string_view message_json) {
    json message = json::parse(message_json, nullptr, false);
    if (message.is_discarded() || !message.is_object()) return std::nullopt;
    return message;
}

// Texts from commands and the system may hold stray bytes; the message must stay JSON.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::optional<BridgeCall> read_bridge_call(std::string_view message_json) {
    const auto message = parse_object(message_json);
    if (!message) return std::nullopt;
    const auto text = [&](const char* key) -> const std::string* {
        const auto it = message->find(key);
        return it != message->end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    const std::string* id = text("id");
    const std::string* name = text("name");
    const std::string* args = text("args");
    if (!id || !name || !args) return std::nullopt;
    return BridgeCall{*id, *name, *args};
}

std::string bridge_call_id(std::string_view message_json) {
    const auto message = parse_object(message_json);
    if (!message) return {};
    const auto it = message->find("id");
    return it != message->end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string bridge_answer_json(std::string_view id, bool ok, std::string_view text) {
    return dump(json{{"id", std::string(id)}, {"ok", ok}, {"text", std::string(text)}});
}

}  // namespace krl::shell
