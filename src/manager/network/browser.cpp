#include "manager/network/browser.hpp"

#include <array>

#include "manager/base/command_error.hpp"
#include "manager/text/unicode_text.hpp"
#include "platform/platform.hpp"

namespace krl {

namespace {

struct SitePage {
    std::string_view name;
    std::string_view english;
    std::string_view russian;
};

constexpr std::array kSitePages = {
    SitePage{"home", "/", "/ru/"},
    SitePage{"privacy", "/privacy.html", "/ru/privacy.html"},
    SitePage{"terms", "/terms.html", "/ru/oferta.html"},
    SitePage{"payment", "/#payment", "/ru/#payment"},
};

}  // namespace

std::optional<std::string_view> site_page_path(std::string_view page, bool russian) {
    for (const auto& entry : kSitePages)
        if (entry.name == page) return russian ? entry.russian : entry.english;
    return std::nullopt;
}

bool is_russian_language(std::string_view lang) { return lower_case(lang).starts_with("ru"); }

std::string site_page_address(std::string_view page, std::string_view lang) {
    auto path = site_page_path(page, is_russian_language(lang));
    if (!path) throw CommandError("no such page");
    return std::string(kSiteBase) + std::string(*path);
}

void open_in_browser(const std::string& address) {
    if (!platform::open_in_default_browser(address)) throw CommandError("cannot open the browser: " + address);
}

void open_site(std::string_view page, std::string_view lang) { open_in_browser(site_page_address(page, lang)); }

}  // namespace krl
