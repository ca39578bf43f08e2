/*
 * Splits addresses as plain text and tells the page's own origin from every other one. Both page
 * functions go through own_rest, which compares scheme and host and hands back what follows them;
 * page_request_path then cuts off query and fragment and decodes the path. The check for browser
 * addresses stands apart and looks at the scheme alone. Nothing is kept between calls.
 */
#include "shell/page_address.hpp"

#include <cstddef>

#include "shell/shell_config.hpp"

namespace krl::shell {

namespace {

bool same_letters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds only A-Z, so the result does not depend on the locale.
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The part after "<scheme>://<host>" of an own address, or nothing.
std::optional<std::string_view> own_rest(std::string_view uri) {
    const auto scheme_end = uri.find("://");
    if (scheme_end == std::string_view::npos || !same_letters(uri.substr(0, scheme_end), kPageScheme))
        return std::nullopt;
    const std::string_view after = uri.substr(scheme_end + 3);
    const auto authority_end = after.find_first_of("/?#");
    const std::string_view authority = after.substr(0, authority_end);
    // The host alone: a user name ("x@app") or a port ("app:1") makes another address.
    if (!same_letters(authority, kPageHost)) return std::nullopt;
    // The rest keeps its leading "/", "?" or "#", and is empty when the address ends at the host;
    // empty still counts as an own address.
    return authority_end == std::string_view::npos ? std::string_view() : after.substr(authority_end);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

}  // namespace

bool is_browser_address(std::string_view uri) {
    const auto colon = uri.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view scheme = uri.substr(0, colon);
    for (char c : scheme)
        if (!is_scheme_char(c)) return false;
    return same_letters(scheme, "http") || same_letters(scheme, "https") || same_letters(scheme, "mailto");
}

bool is_page_address(std::string_view uri) { return own_rest(uri).has_value(); }

std::optional<std::string> page_request_path(std::string_view uri) {
    const auto rest = own_rest(uri);
    if (!rest) return std::nullopt;
    // Cut before decoding, so an escaped "%3F" stays in the path as "?" instead of starting a
    // query.
    std::string_view path = rest->substr(0, rest->find_first_of("?#"));
    if (path.empty()) path = "/";
    std::string decoded;
    decoded.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            decoded += path[i];
            continue;
        }
        // Both digits must lie inside the path: "%41" at the end passes (0 + 2 < 3) and gives 4 *
        // 16 + 1 = 65, "A", while "%4" fails. A bad high digit makes low -1 too, so one test
        // covers both.
        const int high = i + 2 < path.size() ? hex_value(path[i + 1]) : -1;
        const int low = high >= 0 ? hex_value(path[i + 2]) : -1;
        if (low < 0 || (high == 0 && low == 0)) return std::nullopt;  // a broken escape, or a NUL
        decoded += char(high * 16 + low);
        i += 2;
    }
    return decoded;
}

}  // namespace krl::shell
