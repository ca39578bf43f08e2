// Addresses of the page's own origin, read as text: the same rule for every window shell.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace krl::shell {

// True for an address of the page's own origin: its scheme and host (letter case aside),
// with no user name and no port. Anything else, a longer host included, is another origin.
bool is_page_address(std::string_view uri);

// The percent-decoded path ("/index.html") of an address of the page's own origin, without
// query or fragment; nothing for another origin or a path that does not decode.
std::optional<std::string> page_request_path(std::string_view uri);

// True for an address the user's browser or mail program opens: an http, https or mailto
// one (the scheme's letter case aside).
bool is_browser_address(std::string_view uri);

}  // namespace krl::shell
