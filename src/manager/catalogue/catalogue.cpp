#include "manager/catalogue/catalogue.hpp"

#include <algorithm>
#include <future>
#include <stdexcept>
#include <string>

#include "manager/account/session.hpp"
#include "manager/account/signed_in_request.hpp"
#include "manager/base/command_error.hpp"
#include "manager/catalogue/catalogue_reader.hpp"
#include "manager/catalogue/products_cache.hpp"
#include "manager/network/server_client.hpp"
#include "manager/system/system_rules.hpp"
#include "manager/text/json_text.hpp"
#include "manager/text/unicode_text.hpp"
#include "manager/trust/catalogue_trust.hpp"
#include "platform/platform.hpp"

namespace krl {
namespace {

void append_version(std::string& out, const std::optional<std::string>& version) {
    if (version) append_json_string(out, *version);
    else out += "null";
}

void append_json_value(std::string& out, const std::string& text) { append_json_string(out, text); }
template <class Number>
void append_json_value(std::string& out, Number number) { append_json_number(out, number); }

// `trusted`, when the signed catalogue was consulted, goes in its byte-order place, between
// `size` and `url`.
void append_release(std::string& out, const Release& r, std::optional<bool> trusted = std::nullopt) {
    char separator = '{';
    visit_release(r, kReleaseFieldsByName, [&](std::string_view name, const auto& value) {
        if (name == "url" && trusted) out += *trusted ? ",\"trusted\":true" : ",\"trusted\":false";
        out += separator;
        append_json_string(out, name);
        out += ':';
        append_json_value(out, value);
        separator = ',';
    });
    out += '}';
}

// Members in ascending byte order: category, copies (only when the account's own folder holds
// the plug-in), description, history, id, installed (au, vst3), latest, name. `installed.vst3`
// is the version the account's hosts load: VST3 hosts scan the account's own folder first and
// use the first copy they find, so that copy's when there is one, else the shared folder's.
// `copies` then says where each copy is, so that a plug-in in both places shows as a duplicate.
void append_product(std::string& out, const Product& p, const ReleaseMark& mark = {}) {
    auto marked = [&](const Release& r) { return mark ? mark(p.id, r) : std::optional<bool>(); };
    out += "{\"category\":";
    append_json_string(out, p.category);
    if (p.installed.vst3_account) {
        out += ",\"copies\":[";
        if (p.installed.vst3) {
            out += "{\"place\":\"all\",\"version\":";
            append_json_string(out, *p.installed.vst3);
            out += "},";
        }
        out += "{\"place\":\"account\",\"version\":";
        append_json_string(out, *p.installed.vst3_account);
        out += "}]";
    }
    out += ",\"description\":";
    append_json_string(out, p.description);
    out += ",\"history\":[";
    for (std::size_t i = 0; i < p.history.size(); ++i) {
        if (i) out += ',';
        append_release(out, p.history[i], marked(p.history[i]));
    }
    out += "],\"id\":";
    append_json_string(out, p.id);
    out += ",\"installed\":{\"au\":";
    append_version(out, p.installed.au);
    out += ",\"vst3\":";
    append_version(out, p.installed.vst3_account ? p.installed.vst3_account : p.installed.vst3);
    out += "},\"latest\":";
    if (p.history.empty()) out += "null";
    else append_release(out, p.history.front(), marked(p.history.front()));
    out += ",\"name\":";
    append_json_string(out, p.name);
    out += '}';
}

// What is installed of the product, looked up at each of its bundle's paths; the scan's way
// for an id that is not a plain name.
InstalledVersions installed_at_paths(std::string_view product, const PluginDirs& dirs) {
    const std::string id(product);
    InstalledVersions installed;
    // A change that a killed program left half done is finished or undone first, so that
    // what is reported is what a host would load.
    settle_interrupted_changes(dirs.vst3);
    installed.vst3 = installed_version(dirs.vst3 / utf8_path(id + std::string(kVst3Suffix)));
    if (!installed.vst3) {
        if (auto legacy = legacy_vst3_bundle(id)) installed.vst3 = installed_version(*legacy);
    }
    installed.au = installed_version(dirs.au / utf8_path(id + std::string(kAuSuffix)));
    if (auto mine = account_vst3_dir()) {
        settle_interrupted_changes(*mine);
        installed.vst3_account = installed_version(*mine / utf8_path(id + std::string(kVst3Suffix)));
    }
    return installed;
}

}  // namespace

InstalledScan::InstalledScan(const PluginDirs& dirs)
    : dirs_(dirs), account_dir_(account_vst3_dir()), legacy_(!vst3_dir_is_set()) {
    // As installed_at_paths: half-done changes of killed programs are settled before the scan.
    settle_interrupted_changes(dirs.vst3);
    if (account_dir_) {
        settle_interrupted_changes(*account_dir_);
        account_ = read_versions(*account_dir_, {kVst3Suffix});
        // Most accounts never make the folder: its absence is an answer for every product,
        // not a reason to look each one up by path.
        if (!account_.listed && !platform::entry_exists(*account_dir_)) account_.listed = true;
    }
    if (dirs.au == dirs.vst3) {
        vst3_ = read_versions(dirs.vst3, {kVst3Suffix, kAuSuffix});
        au_ = vst3_;
    } else {
        vst3_ = read_versions(dirs.vst3, {kVst3Suffix});
        au_ = read_versions(dirs.au, {kAuSuffix});
    }
    if (legacy_) {
        if (auto entries = platform::list_folder(vst3_root())) {
            root_listed_ = true;
            for (auto& entry : *entries) root_kinds_.emplace(std::move(entry.name), entry.kind);
        }
    }
}

InstalledVersions InstalledScan::find(const std::string& product) const {
    // An id that is not a plain name is looked up by its path, as written.
    if (!is_plain_product_id(product)) return installed_at_paths(product, dirs_);
    InstalledVersions installed;
    const std::string vst3_name = product + std::string(kVst3Suffix);
    installed.vst3 = lookup(vst3_, dirs_.vst3, vst3_name);
    if (!installed.vst3 && legacy_) {
        const auto bundle = vst3_root() / utf8_path(vst3_name);
        auto it = root_kinds_.find(vst3_name);
        // The root is shared by every vendor: the same guard as the lookup by path keeps
        // another vendor's bundle of one of our names out.
        if (!root_listed_ || system_rules::file_names_ignore_case()) {
            if (auto legacy = legacy_vst3_bundle(product)) installed.vst3 = installed_version(*legacy);
        } else if (it != root_kinds_.end() && it->second == platform::EntryKind::development_link) {
            installed.vst3 = std::string(kDevelopmentVersion);
        } else if (it != root_kinds_.end() && legacy_vst3_bundle(product)) {
            installed.vst3 = bundle_version(bundle);
        }
    }
    installed.au = lookup(au_, dirs_.au, product + std::string(kAuSuffix));
    if (account_dir_) installed.vst3_account = lookup(account_, *account_dir_, vst3_name);
    return installed;
}

InstalledScan::FolderVersions InstalledScan::read_versions(const std::filesystem::path& folder,
                                                           std::initializer_list<std::string_view> suffixes) {
    FolderVersions versions;
    auto entries = platform::list_folder(folder);
    if (!entries) return versions;
    versions.listed = true;
    for (const auto& entry : *entries) {
        const std::string_view name = entry.name;
        const bool bundle = std::any_of(suffixes.begin(), suffixes.end(), [name](std::string_view suffix) {
            return name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
        });
        if (!bundle) continue;
        versions.by_name.emplace(entry.name, entry.kind == platform::EntryKind::development_link
                                                 ? std::optional<std::string>(kDevelopmentVersion)
                                                 : bundle_version(folder / utf8_path(entry.name)));
    }
    return versions;
}

std::optional<std::string> InstalledScan::lookup(const FolderVersions& versions, const std::filesystem::path& folder,
                                                 const std::string& name) {
    auto it = versions.by_name.find(name);
    if (it != versions.by_name.end()) return it->second;
    // A folder that could not be listed, or names that may differ in case: ask the path.
    if (!versions.listed || system_rules::file_names_ignore_case()) return installed_version(folder / utf8_path(name));
    return std::nullopt;
}

ProductsWriter::ProductsWriter(std::string_view email, std::size_t expected_bytes) {
    out_.reserve(expected_bytes + email.size() + 32);
    out_ += "{\"email\":";
    append_json_string(out_, email);
    out_ += ",\"products\":[";
    list_start_ = out_.size();
}

void ProductsWriter::add(const Product& product) {
    if (out_.size() > list_start_) out_ += ',';
    append_product(out_, product, mark_);
}

void ProductsWriter::restart() { out_.resize(list_start_); }

std::string ProductsWriter::finish() && {
    out_ += "]}";
    return std::move(out_);
}

std::string products_text(std::string_view email, const std::vector<Product>& products) {
    ProductsWriter writer(email, 0);
    for (const auto& product : products) writer.add(product);
    return std::move(writer).finish();
}

namespace {

// The result from one catalogue answer: each product is written out as soon as it is read, so
// that the answer's cost is the answer and the result, whatever its shape. A run of products
// with the same id (a hostile list of a million nothings) is looked up once. With `targets`,
// every release is marked `trusted` by whether they list it. Throws
// nlohmann::json::exception for an answer that does not read.
std::string products_from_answer(const Session& session, const std::string& answer, const InstalledScan& installed,
                                 const std::optional<trust::Targets>& targets) {
    ProductsWriter writer(session.email, answer.size());
    if (targets)
        writer.mark_releases([&](std::string_view id, const Release& r) {
            return trust::lists(*targets, trust::plugin_target(id, r), r);
        });
    std::optional<std::pair<std::string, InstalledVersions>> last;
    std::size_t count = 0;
    const CatalogueSink sink{[&](Product&& product) {
                                 if (++count > kMaxCatalogueProducts)
                                     throw CommandError(json_read_failure_text(std::runtime_error(
                                         "the catalogue lists more than " + std::to_string(kMaxCatalogueProducts) +
                                         " products")));
                                 if (!last || last->first != product.id)
                                     last.emplace(product.id, installed.find(product.id));
                                 product.installed = last->second;
                                 writer.add(product);
                             },
                             [&] {
                                 writer.restart();
                                 count = 0;
                             }};
    read_catalogue_text(answer, platform::platform_name(), sink);
    return std::move(writer).finish();
}

}  // namespace

std::string products() { return products_trusting(trust::built_in_root()); }

std::string products_trusting(std::optional<std::string_view> root) {
    const Session session = require_session();
    // The folders are read, and the signed catalogue refreshed (one timestamp request when
    // nothing changed), on other threads while the server answers: none waits for another.
    // A signed catalogue that fails fails the command.
    auto scan = std::async(std::launch::async, [dirs = plugin_dirs()] { return InstalledScan(dirs); });
    auto signed_targets = std::async(std::launch::async, [root] { return trust::catalogue_targets(root); });
    // The kept answer's validator goes with the request: an unchanged catalogue comes back
    // as 304 and the kept answer is read as if it had just come.
    auto cached = read_products_cache(session);
    Revalidation revalidation;
    if (cached) revalidation.held_etag = cached->etag;
    std::string answer;
    try {
        answer = signed_in_request_text(session, "GET", "/v1/products", std::nullopt, &revalidation);
    } catch (...) {
        scan.wait();
        signed_targets.wait();
        throw;
    }
    const InstalledScan installed = scan.get();
    const std::optional<trust::Targets> targets = signed_targets.get();
    if (revalidation.not_modified) {
        try {
            return products_from_answer(session, cached->body, installed, targets);
        } catch (const nlohmann::json::exception&) {
            // A kept answer that no longer reads is no answer: ask for the whole list.
            forget_products_cache(session);
            revalidation = Revalidation{};
            answer = signed_in_request_text(session, "GET", "/v1/products", std::nullopt, &revalidation);
        }
    }
    std::string result;
    try {
        result = products_from_answer(session, answer, installed, targets);
    } catch (const nlohmann::json::exception& e) {
        throw CommandError(json_read_failure_text(e));
    }
    if (!revalidation.not_modified && !revalidation.etag.empty()) write_products_cache(session, {revalidation.etag, answer});
    return result;
}

}  // namespace krl
