// A studio's plug-ins from one file: `export` writes the manifest of this computer, `apply`
// makes a computer match one (from the server, or from a folder `bundle` filled, with no
// network at all).
#include <algorithm>
#include <array>
#include <iostream>
#include <map>

#include "cli/cli_support.hpp"
#include "manager/base/command_error.hpp"
#include "manager/base/settings.hpp"
#include "manager/catalogue/release.hpp"
#include "manager/install/install.hpp"
#include "manager/install/plugin_folders.hpp"
#include "manager/network/download.hpp"
#include "manager/studio/studio.hpp"
#include "manager/text/hex.hpp"
#include "manager/text/json_text.hpp"
#include "manager/text/unicode_text.hpp"
#include "platform/platform.hpp"

namespace krl::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// krl's own command beside the window's table: a release already on this computer (a
// studio's bundle folder) installed with no network at all. It runs through the dispatcher
// like the others, so that Ctrl-C waits for files being placed.
const std::array kOwnCommands = {
    commands::Command{"install_archive",
                      [](const commands::Args& a, const commands::EventSink&) {
                          const std::string archive = a.text("archive");  // UTF-8 on every system
                          return commands::json_text(install_local_archive(
                              a.text("product"), a.text("version"),
                              utf8_path(archive), a.text("sha256")));
                      }},
};

constexpr const char* kSumsName = "SHA256SUMS";
constexpr const char* kManifestCopyName = "manifest.json";

std::optional<std::string> read_text_file(const fs::path& path) {
    std::string bytes;
    if (platform::read_file(path, bytes)) return std::nullopt;
    return bytes;
}

bool write_text_file(const fs::path& path, const std::string& text) { return !platform::write_file(path, text, false); }

void warn(const std::string& text) { std::cerr << "krl: warning: " << for_terminal(text) << "\n"; }

// The catalogue's releases by product and version, from the `products` result.
using Catalogue = std::map<std::string, std::map<std::string, json>>;

std::optional<json> load_catalogue(Catalogue& catalogue) {
    auto result = call_command("products", "{}");
    if (!result.ok) {
        fail(result.text);
        return std::nullopt;
    }
    json answer = json::parse(result.text);
    for (const auto& p : answer["products"]) {
        auto& releases = catalogue[p["id"].get<std::string>()];
        for (const auto& r : p["history"]) releases.emplace(r["version"].get<std::string>(), r);
    }
    return answer;
}

std::optional<Manifest> load_manifest(const std::string& file) {
    const auto text = read_text_file(utf8_path(file));
    if (!text) {
        fail("cannot read " + file);
        return std::nullopt;
    }
    try {
        return read_manifest(*text);
    } catch (const CommandError& e) {
        fail(e.what());
        return std::nullopt;
    }
}

// The catalogue's release of the listed version, when its file is the one the manifest
// names; else the reason it is refused.
struct Wanted {
    std::optional<json> release;
    std::string refusal;
};

Wanted listed_release(const Catalogue& catalogue, const ManifestProduct& product) {
    const std::string what = product.id + " " + product.version;
    if (!product.sha256) return {std::nullopt, what + ": the manifest gives no sha256, so nothing can confirm the file"};
    const auto p = catalogue.find(product.id);
    if (p == catalogue.end()) return {std::nullopt, what + ": the catalogue no longer offers this version"};
    const auto r = p->second.find(product.version);
    if (r == p->second.end()) return {std::nullopt, what + ": the catalogue no longer offers this version"};
    const std::string published = checksum_text(r->second["sha256"].get<std::string>());
    if (published != *product.sha256)
        return {std::nullopt, what + ": refused, the server's file is not the one the manifest names (sha256 " +
                                  published + ", manifest " + *product.sha256 + ")"};
    return {r->second, {}};
}

// ---- export ----

int export_manifest(const std::string& file) {
    Catalogue catalogue;
    auto answer = load_catalogue(catalogue);
    if (!answer) return 1;
    Manifest manifest;
    manifest.server = server_url();
    std::vector<std::string> ids;
    for (const auto& p : (*answer)["products"]) ids.push_back(p["id"].get<std::string>());
    const auto installed = installed_vst3_versions(ids);
    // Bundles of products the catalogue no longer lists are installed products all the same:
    // they follow the catalogue's, by id.
    for (const auto& [id, version] : installed) {
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    for (const auto& id : ids) {
        const auto it = installed.find(id);
        if (it == installed.end()) continue;
        ManifestProduct product;
        product.id = id;
        if (it->second == kDevelopmentVersion) {
            product.development = true;
        } else {
            product.version = it->second;
            const auto& releases = catalogue[id];
            const auto r = releases.find(it->second);
            if (r != releases.end()) {
                product.sha256 = checksum_text(r->second["sha256"].get<std::string>());
            } else {
                warn(id + " " + it->second + " is installed, but the catalogue no longer offers it: listed without sha256");
            }
        }
        manifest.products.push_back(std::move(product));
    }
    const std::string text = manifest_text(manifest);
    if (file.empty()) {
        std::cout << text;
        return 0;
    }
    if (!write_text_file(utf8_path(file), text)) return fail("cannot write " + file);
    return 0;
}

// ---- apply ----

struct ApplyOptions {
    std::string file;
    std::string from;
    bool dry_run = false;
    bool json = false;
    bool remove_others = false;
};

json step_json(const PlanStep& step) {
    return json{{"action", step_action(step.kind)},
                {"from", step.from.empty() ? json(nullptr) : json(step.from)},
                {"id", step.id},
                {"line", plan_line(step)},
                {"to", step.to.empty() ? json(nullptr) : json(step.to)}};
}

struct Outcome {
    bool ok = true;
    std::vector<std::string> notes;
    std::string error;
};

Outcome from_call(const CallResult& result) {
    if (!result.ok) return {false, {}, result.text};
    return {true, json::parse(result.text).get<std::vector<std::string>>(), {}};
}

int apply(const ApplyOptions& options) {
    const auto manifest = load_manifest(options.file);
    if (!manifest) return 1;
    std::map<std::string, const ManifestProduct*> listed;
    std::vector<std::string> ids;
    for (const auto& p : manifest->products) {
        listed[p.id] = &p;
        ids.push_back(p.id);
    }

    // The plan: what the dry run prints and the real run carries out, step by step.
    const std::vector<PlanStep> steps = plan_apply(*manifest, installed_vst3_versions(ids), options.remove_others);
    if (options.dry_run) {
        for (const auto& step : steps) {
            if (options.json) std::cout << dump_json(step_json(step)) << "\n";
            else std::cout << for_terminal(plan_line(step)) << "\n";
        }
        return 0;
    }

    const bool offline = !options.from.empty();
    const bool installs = std::any_of(steps.begin(), steps.end(), [](const PlanStep& s) {
        return s.kind == StepKind::install || s.kind == StepKind::update || s.kind == StepKind::roll_back;
    });
    // Refusals found before anything changes: a product whose file is not the listed one.
    std::map<std::string, std::string> refused;
    std::map<std::string, fs::path> archives;
    Catalogue catalogue;
    if (offline && installs) {
        // Every file of the folder is checked before the first is installed.
        const fs::path folder = utf8_path(options.from);
        const auto sums_file = read_text_file(folder / kSumsName);
        if (!sums_file) return fail("cannot read " + path_text(folder / kSumsName));
        std::map<std::string, std::string> sums;
        try {
            sums = read_sums(*sums_file);
        } catch (const CommandError& e) {
            return fail(e.what());
        }
        for (const auto& step : steps) {
            if (!step_changes(step.kind) || step.kind == StepKind::remove) continue;
            const ManifestProduct& product = *listed.at(step.id);
            const std::string what = product.id + " " + product.version;
            std::string name;
            try {
                name = bundle_file_name(product);
            } catch (const CommandError& e) {
                refused[step.id] = e.what();
                continue;
            }
            const auto sum = sums.find(name);
            const auto digest = file_sha256(folder / utf8_path(name));
            if (!product.sha256) refused[step.id] = what + ": the manifest gives no sha256, so nothing can confirm the file";
            else if (sum == sums.end()) refused[step.id] = what + ": " + name + " is not listed in " + kSumsName;
            else if (sum->second != *product.sha256)
                refused[step.id] = what + ": refused, " + kSumsName + " names another file than the manifest does";
            else if (!digest) refused[step.id] = what + ": cannot read " + path_text(folder / utf8_path(name));
            else if (*digest != *product.sha256)
                refused[step.id] = what + ": refused, " + name + " is not the published file (checksum)";
            else archives[step.id] = folder / utf8_path(name);
        }
    } else if (installs) {
        if (!load_catalogue(catalogue)) return 1;
        if (manifest->server != server_url()) warn("the manifest was written for " + manifest->server);
    }

    int failed = 0;
    std::vector<std::string> failures;
    for (const auto& step : steps) {
        Outcome outcome;
        const ManifestProduct* product = listed.count(step.id) ? listed.at(step.id) : nullptr;
        if (auto r = refused.find(step.id); r != refused.end()) {
            outcome = {false, {}, r->second};
        } else if (step.kind == StepKind::remove) {
            outcome = from_call(call_command("uninstall", json{{"product", step.id}}.dump()));
        } else if (step_changes(step.kind) && offline) {
            outcome = from_call(call_command("install_archive", json{{"archive", path_text(archives.at(step.id))},
                                                                     {"product", step.id},
                                                                     {"sha256", *product->sha256},
                                                                     {"version", step.to}}
                                                                    .dump(),
                                                               {}, kOwnCommands));
        } else if (step_changes(step.kind)) {
            const Wanted wanted = listed_release(catalogue, *product);
            if (!wanted.release) {
                outcome = {false, {}, wanted.refusal};
            } else {
                ProgressBar bar(for_terminal(step.id + " " + step.to));
                outcome = from_call(call_command("install", json{{"product", step.id}, {"release", *wanted.release}}.dump(),
                                                 [&bar](const std::string& event, const std::string& payload) {
                                                     if (event != "install-progress") return;
                                                     auto p = json::parse(payload);
                                                     bar.update(p["done"].get<std::uint64_t>(), p["total"].get<std::uint64_t>());
                                                 }));
                bar.finish();
            }
        }
        if (!outcome.ok) {
            ++failed;
            failures.push_back(step.id);
        }
        if (options.json) {
            json line = step_json(step);
            line["ok"] = outcome.ok;
            if (outcome.ok) line["notes"] = outcome.notes;
            else line["error"] = outcome.error;
            std::cout << dump_json(line) << "\n";
        } else if (outcome.ok) {
            std::string notes;
            for (const auto& note : outcome.notes) notes += (notes.empty() ? ": " : "; ") + note;
            std::cout << for_terminal(plan_line(step) + notes) << "\n";
        } else {
            std::cout << for_terminal(plan_line(step) + ": failed: " + outcome.error) << "\n";
        }
        std::cout.flush();
    }
    if (failed == 0) return 0;
    std::string summary = std::to_string(failed) + " of " + std::to_string(steps.size()) + " products did not end as listed:";
    for (const auto& id : failures) summary += " " + id;
    return fail(summary);
}

// ---- bundle ----

int bundle(const std::string& file, const std::string& dir) {
    const auto manifest = load_manifest(file);
    if (!manifest) return 1;
    const auto text = read_text_file(utf8_path(file));
    if (!text) return fail("cannot read " + file);
    Catalogue catalogue;
    if (!load_catalogue(catalogue)) return 1;
    const fs::path folder = utf8_path(dir);
    if (auto error = platform::create_folders(folder, false)) return fail(platform::os_error_text(error));

    std::vector<std::pair<std::string, std::string>> sums;
    std::vector<std::string> failures;
    for (const auto& product : manifest->products) {
        if (product.development) continue;  // a development link has no published file
        const Wanted wanted = listed_release(catalogue, product);
        std::string name;
        try {
            name = bundle_file_name(product);
        } catch (const CommandError& e) {
            failures.push_back(e.what());
            continue;
        }
        if (!wanted.release) {
            failures.push_back(wanted.refusal);
            continue;
        }
        const auto release = read_release(*wanted.release);
        ProgressBar bar(for_terminal(product.id + " " + product.version));
        try {
            // The installs' own download: the file is kept only when its SHA-256 is the listed one.
            download_release(*release, folder / utf8_path(name),
                             [&bar](std::uint64_t done, std::uint64_t total) { bar.update(done, total); });
            bar.finish();
        } catch (const CommandError& e) {
            bar.finish();
            std::error_code ignored;
            fs::remove(folder / utf8_path(name), ignored);
            failures.push_back(product.id + " " + product.version + ": " + e.what());
            continue;
        }
        sums.emplace_back(*product.sha256, name);
        std::cout << for_terminal(name) << "\n";
    }
    if (!write_text_file(folder / kManifestCopyName, *text) || !write_text_file(folder / kSumsName, sums_text(sums)))
        return fail("cannot write into " + dir);
    if (failures.empty()) return 0;
    for (const auto& f : failures) std::cerr << "krl: " << for_terminal(f) << "\n";
    return fail(std::to_string(failures.size()) + " releases are missing from the bundle");
}

}  // namespace

void add_studio_commands(CLI::App& app, int& exit_status) {
    auto file = std::make_shared<std::string>();
    auto* ex = app.add_subcommand("export", "Write the manifest of the plug-ins installed here (JSON)");
    ex->add_option("file", *file, "The manifest file (default: standard output)");
    ex->callback([file, &exit_status] { exit_status = export_manifest(*file); });

    auto options = std::make_shared<ApplyOptions>();
    auto* ap = app.add_subcommand("apply", "Install, update, roll back (and remove) plug-ins to match a manifest");
    ap->add_option("file", options->file, "The manifest file")->required();
    ap->add_flag("--dry-run", options->dry_run, "Print the plan, one line per product, and change nothing");
    ap->add_flag("--json", options->json, "One JSON object per product on standard output");
    ap->add_flag("--remove-others", options->remove_others, "Also uninstall the vendor's plug-ins the manifest does not list");
    ap->add_option("--from", options->from, "Install from a folder `krl bundle` filled, with no network request");
    ap->callback([options, &exit_status] { exit_status = apply(*options); });

    auto bundle_args = std::make_shared<std::pair<std::string, std::string>>();
    auto* bu = app.add_subcommand("bundle", "Download every release a manifest names into a folder, for apply --from");
    bu->add_option("file", bundle_args->first, "The manifest file")->required();
    bu->add_option("dir", bundle_args->second, "The folder to fill")->required();
    bu->callback([bundle_args, &exit_status] { exit_status = bundle(bundle_args->first, bundle_args->second); });
}

}  // namespace krl::cli
