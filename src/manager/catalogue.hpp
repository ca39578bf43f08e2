// The vendor's catalogue joined with what is installed here: the `products` command.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin_folders.hpp"
#include "release.hpp"

namespace krl {

// Per format: the installed version, "dev" for a development link, or nothing.
struct InstalledVersions {
    std::optional<std::string> vst3;
    std::optional<std::string> au;
    bool operator==(const InstalledVersions&) const = default;
};

struct Product {
    std::string id;
    std::string name;
    std::string description;
    std::string category;
    InstalledVersions installed;
    std::vector<Release> history;  // this platform's readable releases, in the server's order
};

// The products of a "/v1/products" answer, with this platform's releases; installed
// versions are left empty. Malformed parts shorten the records and never fail.
std::vector<Product> read_catalogue(const nlohmann::json& answer, std::string_view platform);

// What is installed of the product: the bundle in the VST3 folder (or, when there is none,
// the one of the older layout in the VST3 root) and the AU bundle.
InstalledVersions find_installed(std::string_view product, const PluginDirs& dirs);

// The record as the page receives it, members in ascending byte order; `latest` is a copy
// of the first release of `history`, or null.
nlohmann::json product_to_json(const Product& product);

// The command: {"email": the session's address, "products": [...]}. Throws CommandError
// ("sign in first", or the server client's text).
nlohmann::json products();

}  // namespace krl
