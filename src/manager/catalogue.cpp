/*
 * Builds the `products` result as a JSON document from the server's answer and the plug-in
 * folders. products() needs a session first, sends its token with the request, and has
 * read_catalogue turn the answer into Product records holding this platform's releases.
 * find_installed then supplies the versions for a record, and product_to_json turns it into JSON.
 * Odd input is met with defaults and skipped elements, so one bad entry does not cost the rest of
 * the list.
 */
#include "catalogue.hpp"

#include "platform.hpp"
#include "server_client.hpp"
#include "session.hpp"

namespace krl {
namespace {

std::string text_member(const nlohmann::json& object, const char* name, const std::string& otherwise = {}) {
    if (!object.is_object()) return otherwise;
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : otherwise;
}

std::vector<Release> releases_for(const nlohmann::json& product, std::string_view platform) {
    std::vector<Release> history;
    if (!product.is_object()) return history;
    auto releases = product.find("releases");
    if (releases == product.end() || !releases->is_array()) return history;
    for (const auto& element : *releases) {
        if (!element.is_object()) continue;
        auto p = element.find("platform");
        // The type is checked before get_ref, which throws when the value is not a string.
        if (p == element.end() || !p->is_string() || p->get_ref<const std::string&>() != platform) continue;
        if (auto release = read_release(element)) history.push_back(std::move(*release));
    }
    return history;
}

nlohmann::json version_or_null(const std::optional<std::string>& version) {
    return version ? nlohmann::json(*version) : nlohmann::json(nullptr);
}

}  // namespace

std::vector<Product> read_catalogue(const nlohmann::json& answer, std::string_view platform) {
    std::vector<Product> list;
    if (!answer.is_object()) return list;
    auto products = answer.find("products");
    if (products == answer.end() || !products->is_array()) return list;
    list.reserve(products->size());
    for (const auto& element : *products) {
        // An element that is not an object still becomes a record, with empty texts and no
        // history, so the list has as many records as the answer has elements.
        Product product;
        product.id = text_member(element, "id");
        product.history = releases_for(element, platform);
        // The id has to be read first: it stands in for a name that is missing or not a string. A
        // name that is an empty string is kept.
        product.name = text_member(element, "name", product.id);
        product.description = text_member(element, "description");
        product.category = text_member(element, "category");
        list.push_back(std::move(product));
    }
    return list;
}

InstalledVersions find_installed(std::string_view product, const PluginDirs& dirs) {
    const std::string id(product);
    InstalledVersions installed;
    installed.vst3 = installed_version(dirs.vst3 / (id + std::string(kVst3Suffix)));
    if (!installed.vst3) {
        if (auto legacy = legacy_vst3_bundle(id)) installed.vst3 = installed_version(*legacy);
    }
    installed.au = installed_version(dirs.au / (id + std::string(kAuSuffix)));
    return installed;
}

nlohmann::json product_to_json(const Product& product) {
    nlohmann::json history = nlohmann::json::array();
    for (const auto& release : product.history) history.push_back(release_to_json(release));
    nlohmann::json out = nlohmann::json::object();  // a std::map: names in ascending byte order
    out["category"] = product.category;
    out["description"] = product.description;
    out["id"] = product.id;
    out["installed"] = {{"au", version_or_null(product.installed.au)},
                        {"vst3", version_or_null(product.installed.vst3)}};
    // Copied before the move below, which leaves `history` null: in the other order `latest` would
    // be null even for a product with releases.
    out["latest"] = history.empty() ? nlohmann::json(nullptr) : history.front();
    out["history"] = std::move(history);
    out["name"] = product.name;
    return out;
}

nlohmann::json products() {
    const Session session = require_session();
    const auto answer = server_request("GET", "/v1/products", session.token, std::nullopt);
    auto list = read_catalogue(answer, platform::platform_name());
    const PluginDirs dirs = plugin_dirs();
    nlohmann::json records = nlohmann::json::array();
    for (auto& product : list) {
        product.installed = find_installed(product.id, dirs);
        records.push_back(product_to_json(product));
    }
    return {{"email", session.email}, {"products", std::move(records)}};
}

}  // namespace krl
