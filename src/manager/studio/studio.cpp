#include "manager/studio/studio.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "manager/base/command_error.hpp"
#include "manager/catalogue/catalogue.hpp"
#include "manager/catalogue/version_order.hpp"
#include "manager/install/plugin_folders.hpp"
#include "manager/install/plugin_formats.hpp"
#include "manager/text/hex.hpp"
#include "platform/platform.hpp"
#include "manager/text/json_text.hpp"

namespace krl {
namespace {

using nlohmann::json;

[[noreturn]] void unreadable(const std::string& why) { throw CommandError("the manifest is not readable: " + why); }

bool is_sha256(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) { return hex_value(c) >= 0; });
}

}  // namespace

std::string manifest_text(const Manifest& manifest) {
    // Members in the order people read them: id first, then what is wanted of it.
    nlohmann::ordered_json out;
    out["server"] = manifest.server;
    out["products"] = nlohmann::ordered_json::array();
    for (const auto& p : manifest.products) {
        nlohmann::ordered_json entry;
        entry["id"] = p.id;
        if (p.development) {
            entry["development"] = true;
        } else {
            entry["version"] = p.version;
            entry["sha256"] = p.sha256 ? nlohmann::ordered_json(*p.sha256) : nlohmann::ordered_json(nullptr);
        }
        out["products"].push_back(std::move(entry));
    }
    return dump_json(out, 2) + "\n";
}

Manifest read_manifest(std::string_view text) {
    const json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) unreadable("not JSON");
    if (!value.is_object()) unreadable("not a JSON object");
    Manifest manifest;
    if (!value.contains("server") || !value["server"].is_string()) unreadable("\"server\" is not a text");
    manifest.server = value["server"].get<std::string>();
    if (!value.contains("products") || !value["products"].is_array()) unreadable("\"products\" is not a list");
    std::set<std::string> seen;
    for (const auto& entry : value["products"]) {
        if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string() ||
            !is_plain_product_id(entry["id"].get<std::string>()))
            unreadable("a product has no id");
        ManifestProduct product;
        product.id = entry["id"].get<std::string>();
        if (!seen.insert(product.id).second) unreadable(product.id + " is listed twice");
        if (entry.contains("development")) {
            if (entry["development"] != true) unreadable(product.id + ": \"development\" is not true");
            product.development = true;
        } else {
            if (!entry.contains("version") || !entry["version"].is_string() || entry["version"].get<std::string>().empty())
                unreadable(product.id + " has no version");
            product.version = entry["version"].get<std::string>();
            const json sha = entry.contains("sha256") ? entry["sha256"] : json();
            if (sha.is_string() && is_sha256(sha.get<std::string>())) product.sha256 = checksum_text(sha.get<std::string>());
            else if (!sha.is_null() || !entry.contains("sha256")) unreadable(product.id + " has no sha256");
        }
        manifest.products.push_back(std::move(product));
    }
    return manifest;
}

std::map<std::string, std::string> installed_versions(const std::vector<std::string>& ids, PluginPlace place) {
    const PluginFormatIndex tracked = install_format();
    const PluginFormat& format = plugin_format(tracked);
    const bool own = place == PluginPlace::this_account && format.account_folder().has_value();
    std::vector<std::string> all = ids;
    // The format's folder is the vendor's own: every bundle in it is one of its products.
    if (auto entries = platform::list_folder(plugin_dirs(place)[tracked])) {
        const std::string_view suffix = format.suffix;
        for (const auto& entry : *entries) {
            const std::string_view name = entry.name;
            if (name.size() > suffix.size() && name.ends_with(suffix) && name.front() != '.')
                all.emplace_back(name.substr(0, name.size() - suffix.size()));
        }
    }
    const InstalledScan scan(plugin_dirs());
    std::map<std::string, std::string> installed;
    for (const auto& id : all) {
        const FormatVersions found = scan.find(id)[tracked];
        if (auto version = own ? found.account : found.all) installed[id] = *version;
    }
    return installed;
}

std::vector<PlanStep> plan_apply(const Manifest& manifest, const std::map<std::string, std::string>& installed,
                                 bool remove_others) {
    std::vector<PlanStep> steps;
    std::set<std::string> listed;
    for (const auto& p : manifest.products) {
        listed.insert(p.id);
        const auto it = installed.find(p.id);
        const std::string from = it == installed.end() ? std::string() : it->second;
        if (p.development || from == kDevelopmentVersion) {
            // Only what the manifest lists as a development link is one here too; anything
            // else about a link is for its developer to change.
            steps.push_back({StepKind::leave_development, p.id, from, p.development ? std::string(kDevelopmentVersion) : p.version});
        } else if (from.empty()) {
            steps.push_back({StepKind::install, p.id, "", p.version});
        } else if (from == p.version) {
            steps.push_back({StepKind::keep, p.id, from, p.version});
        } else {
            steps.push_back({is_newer_plugin_version(p.version, from) ? StepKind::update : StepKind::roll_back, p.id, from,
                             p.version});
        }
    }
    if (remove_others) {
        for (const auto& [id, version] : installed) {
            if (listed.count(id) || version == kDevelopmentVersion) continue;
            steps.push_back({StepKind::remove, id, version, ""});
        }
    }
    return steps;
}

std::string plan_line(const PlanStep& s) {
    switch (s.kind) {
    case StepKind::install: return "install " + s.id + " " + s.to;
    case StepKind::update: return "update " + s.id + " " + s.from + " -> " + s.to;
    case StepKind::roll_back: return "roll back " + s.id + " " + s.from + " -> " + s.to;
    case StepKind::keep: return "keep " + s.id + " " + s.to;
    case StepKind::remove: return "remove " + s.id + " " + s.from;
    case StepKind::leave_development: return "leave " + s.id + " development link";
    }
    return {};
}

std::string_view step_action(StepKind kind) {
    switch (kind) {
    case StepKind::install: return "install";
    case StepKind::update: return "update";
    case StepKind::roll_back: return "roll-back";
    case StepKind::keep: return "keep";
    case StepKind::remove: return "remove";
    case StepKind::leave_development: return "leave";
    }
    return {};
}

bool step_changes(StepKind kind) {
    return kind == StepKind::install || kind == StepKind::update || kind == StepKind::roll_back || kind == StepKind::remove;
}

std::string bundle_file_name(const ManifestProduct& product) {
    const std::string name = product.id + "-" + product.version + ".zip";
    if (!is_plain_product_id(name) || product.version.find_first_of(" \t\r\n") != std::string::npos)
        throw CommandError(product.id + ": the version " + product.version + " cannot name a file");
    return name;
}

std::string sums_text(const std::vector<std::pair<std::string, std::string>>& digest_and_name) {
    std::string out;
    for (const auto& [digest, name] : digest_and_name) out += digest + "  " + name + "\n";
    return out;
}

std::map<std::string, std::string> read_sums(std::string_view text) {
    std::map<std::string, std::string> sums;
    std::size_t line_number = 0;
    while (!text.empty()) {
        ++line_number;
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        if (line.size() < 67 || !is_sha256(line.substr(0, 64)) || line[64] != ' ' || (line[65] != ' ' && line[65] != '*'))
            throw CommandError("SHA256SUMS is not readable: line " + std::to_string(line_number));
        sums[std::string(line.substr(66))] = checksum_text(line.substr(0, 64));
    }
    return sums;
}

}  // namespace krl
