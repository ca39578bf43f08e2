// The messages between the page's bridge object and native code, for window shells whose
// web view carries JSON messages both ways (WebView2): a call, its answer, an event. The
// refusals are the same texts in every shell.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace krl::shell {

// The answer to a call from any page but the program's own.
inline constexpr std::string_view kForeignPageText = "the command bridge serves only the program's own page";
// The answer to a message that is not a call.
inline constexpr std::string_view kMalformedCallText = "a call needs a command name and its arguments";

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

// An event for the page's listeners: {"event": ..., "payload": "<JSON text>"}.
std::string bridge_event_json(std::string_view event, std::string_view payload_json);

}  // namespace krl::shell
