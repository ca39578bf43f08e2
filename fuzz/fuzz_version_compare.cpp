// Version order decides whether the manager offers its own update: it must be a strict weak
// order on any texts (never newer than itself, never both ways, transitive, and versions
// that tie are interchangeable), or an update could be offered forever or never.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "manager/catalogue/version_order.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Three versions separated by NUL bytes (missing ones are empty).
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::string_view v[3];
    for (auto& version : v) {
        const auto cut = rest.find('\0');
        version = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    }
    auto newer = [](std::string_view a, std::string_view b) { return krl::is_newer_version(a, b); };
    for (int i = 0; i < 3; ++i) {
        if (newer(v[i], v[i])) std::abort();
        for (int j = 0; j < 3; ++j) {
            if (newer(v[i], v[j]) && newer(v[j], v[i])) std::abort();
            const bool tie = !newer(v[i], v[j]) && !newer(v[j], v[i]);
            for (int k = 0; k < 3; ++k) {
                if (newer(v[i], v[j]) && newer(v[j], v[k]) && !newer(v[i], v[k])) std::abort();
                if (tie && (newer(v[i], v[k]) != newer(v[j], v[k]) || newer(v[k], v[i]) != newer(v[k], v[j])))
                    std::abort();
            }
        }
    }
    return 0;
}
