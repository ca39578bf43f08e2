// The script that gives the page its command bridge, and the script that hands the page
// one event: the same for every web view, built around the one bridge name of
// shell_config.hpp. A web view adds only how a call is posted to the native side.
#pragma once
#include <string>
#include <string_view>

namespace krl::shell {

// Run at document start in the program's own pages: defines the frozen global bridge
// object with invoke(name, args) and listen(event, handler). `post` is the web view's
// part: a JavaScript expression, evaluated once with `name` (the bridge name) in scope,
// that gives a function posting a message {name, args} to the native side and returning
// a promise of the answer text, or nothing when the view offers no such channel (then the
// page gets no bridge).
std::string bridge_script(std::string_view post);

// The name of the native side's message channel (the bridge name).
std::string_view bridge_channel_name();

// A script that delivers one event to the page's listeners. The payload travels as a
// JSON string literal and is parsed in the page, so no payload can become code.
std::string event_delivery_script(std::string_view event, std::string_view payload_json);

}  // namespace krl::shell
