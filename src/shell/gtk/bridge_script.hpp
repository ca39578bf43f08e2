// The script that gives the page its command bridge, and the script that hands the page
// one event. Both are built around the one bridge name of shell_config.hpp.
#pragma once
#include <string>
#include <string_view>

namespace krl::shell {

// Run at document start in the program's own pages: defines the frozen global bridge
// object with invoke(name, args) and listen(event, handler), over WebKit's script message
// handler of the same name.
std::string bridge_script();

// The message handler's name (the page posts {name, args} to it and gets a promise back).
std::string_view bridge_channel_name();

// A script that delivers one event to the page's listeners. The payload travels as a
// JSON string literal and is parsed in the page, so no payload can become code.
std::string event_delivery_script(std::string_view event, std::string_view payload_json);

}  // namespace krl::shell
