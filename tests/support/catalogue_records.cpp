#include "support/catalogue_records.hpp"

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
        if (p == element.end() || !p->is_string() || p->get_ref<const std::string&>() != platform) continue;
        if (auto release = read_release(element)) history.push_back(std::move(*release));
    }
    return history;
}

}  // namespace

std::vector<Product> read_catalogue(const nlohmann::json& answer, std::string_view platform) {
    std::vector<Product> list;
    if (!answer.is_object()) return list;
    auto products = answer.find("products");
    if (products == answer.end() || !products->is_array()) return list;
    list.reserve(products->size());
    for (const auto& element : *products) {
        Product product;
        product.id = text_member(element, "id");
        product.history = releases_for(element, platform);
        product.name = text_member(element, "name", product.id);
        product.description = text_member(element, "description");
        product.category = text_member(element, "category");
        list.push_back(std::move(product));
    }
    return list;
}

nlohmann::json release_to_json(const Release& release) {
    nlohmann::json out = nlohmann::json::object();  // a std::map: names in ascending byte order
    visit_release(release, kReleaseFields, [&](std::string_view name, const auto& value) { out[std::string(name)] = value; });
    return out;
}

}  // namespace krl
