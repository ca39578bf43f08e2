// The messages of the command bridge for a web view that carries JSON messages both ways
// (WebView2): a call and its answer. Events reach the page as event_delivery_script in
// every web view, and the refusal texts are command_bridge.hpp's.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace krl::shell {

// One call of the page: {"id": "...", "name": "...", "args": "<JSON text>"}.
struct BridgeCall {
    std::string id;    // the page's own number for the call, returned with the answer
    std::string name;  // the command's name
    std::string args;  // its arguments as JSON text, handed on unread
};

// Reads a call from the message's JSON; nothing when it is not an object with the three
// members as texts.
std::optional<BridgeCall> read_bridge_call(std::string_view message_json);

// The id of a message that is not a call but names one, so that the page's promise can be
// answered with the refusal; empty when it has none.
std::string bridge_call_id(std::string_view message_json);

// The answer to a call: {"id": ..., "ok": ..., "text": ...}, where text is the command's
// JSON result (ok) or its error text.
std::string bridge_answer_json(std::string_view id, bool ok, std::string_view text);

}  // namespace krl::shell
