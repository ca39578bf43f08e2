#include "catalogue.hpp"

#include "json_text.hpp"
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
        if (p == element.end() || !p->is_string() || p->get_ref<const std::string&>() != platform) continue;
        if (auto release = read_release(element)) history.push_back(std::move(*release));
    }
    return history;
}

void append_version(std::string& out, const std::optional<std::string>& version) {
    if (version) append_json_string(out, *version);
    else out += "null";
}

// Members in ascending byte order: created, notes, platform, sha256, signature, size, url,
// version (as release_to_json writes them).
void append_release(std::string& out, const Release& r) {
    out += "{\"created\":";
    append_json_number(out, r.created);
    out += ",\"notes\":";
    append_json_string(out, r.notes);
    out += ",\"platform\":";
    append_json_string(out, r.platform);
    out += ",\"sha256\":";
    append_json_string(out, r.sha256);
    out += ",\"signature\":";
    append_json_string(out, r.signature);
    out += ",\"size\":";
    append_json_number(out, r.size);
    out += ",\"url\":";
    append_json_string(out, r.url);
    out += ",\"version\":";
    append_json_string(out, r.version);
    out += '}';
}

// Members in ascending byte order: category, description, history, id, installed (au,
// vst3), latest, name.
void append_product(std::string& out, const Product& p) {
    out += "{\"category\":";
    append_json_string(out, p.category);
    out += ",\"description\":";
    append_json_string(out, p.description);
    out += ",\"history\":[";
    for (std::size_t i = 0; i < p.history.size(); ++i) {
        if (i) out += ',';
        append_release(out, p.history[i]);
    }
    out += "],\"id\":";
    append_json_string(out, p.id);
    out += ",\"installed\":{\"au\":";
    append_version(out, p.installed.au);
    out += ",\"vst3\":";
    append_version(out, p.installed.vst3);
    out += "},\"latest\":";
    if (p.history.empty()) out += "null";
    else append_release(out, p.history.front());
    out += ",\"name\":";
    append_json_string(out, p.name);
    out += '}';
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

std::string products_text(std::string_view email, const std::vector<Product>& products) {
    std::string out;
    out.reserve(1024 + products.size() * 1024);
    out += "{\"email\":";
    append_json_string(out, email);
    out += ",\"products\":[";
    for (std::size_t i = 0; i < products.size(); ++i) {
        if (i) out += ',';
        append_product(out, products[i]);
    }
    out += "]}";
    return out;
}

std::string products() {
    const Session session = require_session();
    const auto answer = server_request("GET", "/v1/products", session.token, std::nullopt);
    auto list = read_catalogue(answer, platform::platform_name());
    const PluginDirs dirs = plugin_dirs();
    for (auto& product : list) product.installed = find_installed(product.id, dirs);
    return products_text(session.email, list);
}

}  // namespace krl
