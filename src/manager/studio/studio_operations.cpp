#include "manager/studio/studio_operations.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "manager/base/closing.hpp"
#include "manager/base/command_error.hpp"
#include "manager/base/settings.hpp"
#include "manager/catalogue/catalogue.hpp"
#include "manager/base/release.hpp"
#include "manager/install/install.hpp"
#include "manager/install/local_archive.hpp"
#include "manager/install/uninstall.hpp"
#include "manager/network/cancel.hpp"
#include "manager/network/download.hpp"
#include "manager/studio/studio_files.hpp"
#include "manager/system/system_settings.hpp"
#include "manager/text/hex.hpp"
#include "manager/text/unicode_text.hpp"

namespace krl {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path utf8_name(const std::string& name) { return fs::path(std::u8string(name.begin(), name.end())); }

// The catalogue's releases by product and version, with the products in the catalogue's order.
struct Catalogue {
    std::vector<std::string> ids;
    std::map<std::string, std::map<std::string, Release>> releases;
};

Catalogue load_catalogue() {
    const json answer = json::parse(products());
    Catalogue catalogue;
    for (const auto& p : answer["products"]) {
        const std::string id = p["id"].get<std::string>();
        catalogue.ids.push_back(id);
        auto& releases = catalogue.releases[id];
        for (const auto& r : p["history"])
            if (auto release = read_release(r)) releases.emplace(release->version, *release);
    }
    return catalogue;
}

Manifest load_manifest(const fs::path& file) { return read_manifest(read_studio_file(file)); }

std::string no_sha256_text(const std::string& what) {
    return what + ": the manifest gives no sha256, so nothing can confirm the file";
}

// The catalogue's release of the listed version, when its file is the one the manifest
// names; else throws CommandError with the reason it is refused.
const Release& listed_release(const Catalogue& catalogue, const ManifestProduct& product) {
    const std::string what = product.id + " " + product.version;
    if (!product.sha256) throw CommandError(no_sha256_text(what));
    const auto p = catalogue.releases.find(product.id);
    if (p == catalogue.releases.end()) throw CommandError(what + ": the catalogue no longer offers this version");
    const auto r = p->second.find(product.version);
    if (r == p->second.end()) throw CommandError(what + ": the catalogue no longer offers this version");
    const std::string published = checksum_text(r->second.sha256);
    if (published != *product.sha256)
        throw CommandError(what + ": refused, the server's file is not the one the manifest names (sha256 " + published +
                           ", manifest " + *product.sha256 + ")");
    return r->second;
}

bool installs(StepKind kind) { return kind == StepKind::install || kind == StepKind::update || kind == StepKind::roll_back; }

// Every archive of the folder the plan installs, checked against SHA256SUMS and the manifest
// before the first is installed: the product's archive, or the reason it is refused.
struct FolderCheck {
    std::map<std::string, fs::path> archives;
    std::map<std::string, std::string> refused;
};

FolderCheck check_folder(const fs::path& folder, const std::vector<PlanStep>& steps,
                         const std::map<std::string, const ManifestProduct*>& listed) {
    const std::string sums_name(kSumsName);
    const auto sums = read_sums(read_studio_file(folder / utf8_name(sums_name)));
    FolderCheck check;
    for (const auto& step : steps) {
        if (!installs(step.kind)) continue;
        const ManifestProduct& product = *listed.at(step.id);
        const std::string what = product.id + " " + product.version;
        try {
            const std::string name = bundle_file_name(product);
            const fs::path archive = folder / utf8_name(name);
            const auto sum = sums.find(name);
            if (!product.sha256) throw CommandError(no_sha256_text(what));
            if (sum == sums.end()) throw CommandError(what + ": " + name + " is not listed in " + sums_name);
            if (sum->second != *product.sha256)
                throw CommandError(what + ": refused, " + sums_name + " names another file than the manifest does");
            // Read within bounds from one open file; the install reads it again the same way
            // and unpacks only the bytes it hashed then.
            std::string digest;
            try {
                digest = read_local_archive(archive, std::nullopt);
            } catch (const CommandError& e) {
                throw CommandError(what + ": " + e.what());
            }
            if (digest != *product.sha256)
                throw CommandError(what + ": refused, " + name + " is not the published file (checksum)");
            check.archives[step.id] = archive;
        } catch (const CommandError& e) {
            check.refused[step.id] = e.what();
        }
    }
    return check;
}

}  // namespace

std::string export_manifest(const std::optional<fs::path>& file, const StudioWarning& warn) {
    Catalogue catalogue = load_catalogue();
    Manifest manifest;
    manifest.server = server_url();
    std::vector<std::string> ids = catalogue.ids;
    const auto installed = installed_versions(ids);
    // Bundles of products the catalogue no longer lists are installed products all the same:
    // they follow the catalogue's, by id.
    for (const auto& [id, version] : installed)
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    for (const auto& id : ids) {
        const auto it = installed.find(id);
        if (it == installed.end()) continue;
        ManifestProduct product;
        product.id = id;
        if (it->second == kDevelopmentVersion) {
            product.development = true;
        } else {
            product.version = it->second;
            const auto& releases = catalogue.releases[id];
            const auto r = releases.find(it->second);
            if (r != releases.end()) product.sha256 = checksum_text(r->second.sha256);
            else if (warn) warn(id + " " + it->second + " is installed, but the catalogue no longer offers it: listed without sha256");
        }
        manifest.products.push_back(std::move(product));
    }
    const std::string text = manifest_text(manifest);
    if (file) write_file_in_place(*file, text);
    return text;
}

ApplySummary apply_manifest(const ApplyOptions& options, const std::function<void(const StepOutcome&)>& on_step,
                            const StudioProgress& progress, const StudioWarning& warn) {
    const Manifest manifest = load_manifest(options.manifest);
    std::map<std::string, const ManifestProduct*> listed;
    std::vector<std::string> ids;
    for (const auto& p : manifest.products) {
        listed[p.id] = &p;
        ids.push_back(p.id);
    }

    // The plan: what the dry run reports and the real run carries out, step by step.
    const PluginPlace place = chosen_plugin_place(options.for_me);
    const std::vector<PlanStep> steps = plan_apply(manifest, installed_versions(ids, place), options.remove_others);
    ApplySummary summary;
    summary.steps = steps.size();
    if (options.dry_run) {
        for (const auto& step : steps) {
            summary.changed = summary.changed || step_changes(step.kind);
            if (on_step) on_step({step, true, {}, {}});
        }
        return summary;
    }

    const bool any_install = std::any_of(steps.begin(), steps.end(), [](const PlanStep& s) { return installs(s.kind); });
    FolderCheck folder;
    Catalogue catalogue;
    if (options.from && any_install) {
        folder = check_folder(*options.from, steps, listed);
    } else if (any_install) {
        catalogue = load_catalogue();
        if (manifest.server != server_url() && warn) warn("the manifest was written for " + manifest.server);
    }

    for (const auto& step : steps) {
        // A step not yet begun does not begin once the program is closing.
        if (is_closing()) throw CommandError(kClosingText);
        StepOutcome outcome{step, true, {}, {}};
        try {
            if (auto r = folder.refused.find(step.id); r != folder.refused.end()) {
                throw CommandError(r->second);
            } else if (step.kind == StepKind::remove) {
                outcome.notes = uninstall_plugin(step.id, place);
            } else if (installs(step.kind) && options.from) {
                outcome.notes =
                    install_local_archive(step.id, step.to, folder.archives.at(step.id), *listed.at(step.id)->sha256, place);
            } else if (installs(step.kind)) {
                const Release& release = listed_release(catalogue, *listed.at(step.id));
                outcome.notes = install_plugin(
                    step.id, release,
                    [&](std::uint64_t done, std::uint64_t total) {
                        if (progress) progress(step.id, done, total);
                    },
                    place);
            }
        } catch (const CommandError& e) {
            // A cancel is the program's end, not this product's failure.
            if (cancel_requested() || e.what() == std::string(kClosingText)) throw;
            outcome.ok = false;
            outcome.error = e.what();
        }
        if (!outcome.ok) summary.failed.push_back(step.id);
        else summary.changed = summary.changed || step_changes(step.kind);
        if (on_step) on_step(outcome);
    }
    return summary;
}

BundleSummary fill_bundle(const fs::path& manifest_file, const fs::path& folder_path,
                          const std::function<void(const std::string& name)>& on_file, const StudioProgress& progress) {
    const std::string text = read_studio_file(manifest_file);
    const Manifest manifest = read_manifest(text);
    const Catalogue catalogue = load_catalogue();
    const BundleFolder folder(folder_path);

    std::vector<std::pair<std::string, std::string>> sums;
    BundleSummary summary;
    for (const auto& product : manifest.products) {
        if (product.development) continue;  // a development link has no published file
        // The name and the release are refused with texts that name the product already.
        std::string name;
        const Release* release = nullptr;
        try {
            name = bundle_file_name(product);
            release = &listed_release(catalogue, product);
        } catch (const CommandError& e) {
            summary.failures.push_back(e.what());
            continue;
        }
        try {
            // The installs' own download, into the private work folder: kept only when its
            // SHA-256 is the listed one, and only then given its published name.
            download_release(*release, folder.draft(name), [&](std::uint64_t done, std::uint64_t total) {
                if (progress) progress(product.id, done, total);
            });
            folder.publish(name);
            sums.emplace_back(*product.sha256, name);
            summary.files.push_back(name);
            if (on_file) on_file(name);
        } catch (const CommandError& e) {
            if (cancel_requested()) throw;
            summary.failures.push_back(product.id + " " + product.version + ": " + e.what());
        }
    }
    folder.publish_text(kManifestCopyName, text);
    folder.publish_text(kSumsName, sums_text(sums));
    return summary;
}

}  // namespace krl
