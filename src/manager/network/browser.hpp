// Opening addresses in the user's browser, and the vendor's website pages by name.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace krl {

// The vendor's website: an https address of a host, no path, no trailing slash.
inline constexpr std::string_view kSiteBase = "https://kavrel.audio";

// The path of a website page for English or Russian, or nothing for a name outside the
// table (names are compared exactly).
std::optional<std::string_view> site_page_path(std::string_view page, bool russian);

// Russian when the fully lower-cased language text begins with "ru".
bool is_russian_language(std::string_view lang);

// The page's full address; throws CommandError("no such page").
std::string site_page_address(std::string_view page, std::string_view lang);

// Hands the address to the desktop's opener without waiting for the browser. Throws
// CommandError("cannot open the browser: <address>") when the opener cannot be started,
// so that the user can copy the address by hand.
void open_in_browser(const std::string& address);

// The `open_site` command: looks the page up, then opens it.
void open_site(std::string_view page, std::string_view lang);

}  // namespace krl
