// Friendly sub-commands for plug-ins: the catalogue as a table, install or update with a
// progress bar, uninstall.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>

#include "cli/cli_support.hpp"
#include "manager/catalogue/version_order.hpp"
#include "manager/install/plugin_formats.hpp"

namespace krl::cli {
namespace {

using nlohmann::json;

// Every text here comes from the server: shown through for_terminal.
std::string text_or(const json& value, const std::string& otherwise) {
    return value.is_string() ? for_terminal(value.get<std::string>()) : otherwise;
}

// The version of the format installs place, as the result's `installed` object names it.
const json& installed_of(const json& product) {
    return product["installed"][std::string(plugin_format(install_format()).member)];
}

std::string status_of(const json& product) {
    const json& installed = installed_of(product);
    const json& latest = product["latest"];
    if (installed.is_string() && installed.get<std::string>() == "dev") return "development link";
    if (latest.is_null()) return installed.is_string() ? "installed" : "coming soon";
    if (!installed.is_string()) return "not installed";
    // The window's rule, so that both say the same of one catalogue.
    return is_newer_plugin_version(latest["version"].get<std::string>(), installed.get<std::string>())
               ? "update available"
               : "up to date";
}

std::optional<json> load_products() {
    auto result = call_command("products", "{}");
    if (!result.ok) {
        fail(result.text);
        return std::nullopt;
    }
    return json::parse(result.text);
}

// With --json a sub-command writes its command's result as `krl invoke` does: the exact
// bytes and a line feed.
int print_result(const CallResult& result) {
    if (!result.ok) return fail(result.text);
    std::cout << result.text << "\n";
    return 0;
}

int list_products(bool as_json) {
    if (as_json) return print_result(call_command("products", "{}"));
    auto answer = load_products();
    if (!answer) return 1;
    struct Row {
        std::string name, installed, newest, status;
    };
    std::vector<Row> rows = {{"NAME", "INSTALLED", "NEWEST", "STATUS"}};
    for (const auto& p : (*answer)["products"]) {
        rows.push_back({for_terminal(p["name"].get<std::string>() + " (" + p["id"].get<std::string>() + ")"),
                        text_or(installed_of(p), "-"),
                        p["latest"].is_null() ? "-" : text_or(p["latest"]["version"], "-"), status_of(p)});
    }
    std::size_t w1 = 0, w2 = 0, w3 = 0;
    for (const auto& r : rows) {
        w1 = std::max(w1, r.name.size());
        w2 = std::max(w2, r.installed.size());
        w3 = std::max(w3, r.newest.size());
    }
    for (const auto& r : rows) {
        std::cout << r.name << std::string(w1 - r.name.size() + 2, ' ') << r.installed
                  << std::string(w2 - r.installed.size() + 2, ' ') << r.newest
                  << std::string(w3 - r.newest.size() + 2, ' ') << r.status << "\n";
    }
    std::cout << (rows.size() - 1) << " plug-ins for " << text_or((*answer)["email"], "") << "\n";
    return 0;
}

// The optional `for_me` argument from --for-me or --for-all (neither: the command decides).
void add_place(json& args, bool for_me, bool for_all) {
    if (for_me) args["for_me"] = true;
    if (for_all) args["for_me"] = false;
}

int install(const std::string& id, const std::string& version, bool as_json, bool for_me, bool for_all) {
    auto answer = load_products();
    if (!answer) return 1;
    const json* product = nullptr;
    for (const auto& p : (*answer)["products"])
        if (p["id"] == id) product = &p;
    if (!product) return fail("no such product");
    const json* release = nullptr;
    if (version.empty()) {
        if (!(*product)["latest"].is_null()) release = &(*product)["latest"];
    } else {
        for (const auto& r : (*product)["history"])
            if (r["version"] == version) release = &r;
    }
    if (!release) {
        return fail(version.empty() ? (*product)["name"].get<std::string>() + " has no release for this system yet"
                                    : "no release " + version + " of " + (*product)["name"].get<std::string>());
    }
    ProgressBar bar(for_terminal((*product)["name"].get<std::string>() + " " + (*release)["version"].get<std::string>()));
    json args{{"product", id}, {"release", *release}};
    add_place(args, for_me, for_all);
    auto result = call_command("install", args.dump(),
                               [&bar](const std::string& event, const std::string& payload) {
                                   if (event != "install-progress") return;
                                   auto p = json::parse(payload);
                                   bar.update(p["done"].get<std::uint64_t>(), p["total"].get<std::uint64_t>());
                               });
    bar.finish();
    if (as_json) return print_result(result);
    if (!result.ok) return fail(result.text);
    bool placed = false;
    for (const auto& note : json::parse(result.text)) {
        const auto text = note.get<std::string>();
        std::cout << for_terminal(text) << "\n";
        placed = placed || text.find(": ") == std::string::npos;  // not "…: a development link, left alone"
    }
    if (placed) std::cout << "Restart your audio host or rescan its plug-ins to use it.\n";
    return 0;
}

int uninstall(const std::string& id, bool as_json, bool for_me, bool for_all) {
    json args{{"product", id}};
    add_place(args, for_me, for_all);
    auto result = call_command("uninstall", args.dump());
    if (as_json) return print_result(result);
    if (!result.ok) return fail(result.text);
    auto notes = json::parse(result.text);
    if (notes.empty()) std::cout << "Nothing to remove\n";
    for (const auto& note : notes) std::cout << for_terminal(note.get<std::string>()) << "\n";
    return 0;
}

}  // namespace

void add_plugin_commands(CLI::App& app, int& exit_status) {
    auto list_json = std::make_shared<bool>(false);
    auto* list = app.add_subcommand("products", "List the plug-ins: installed and newest versions");
    list->add_flag("--json", *list_json, "Write the result as JSON, as `krl invoke products` does");
    list->callback([list_json, &exit_status] { exit_status = list_products(*list_json); });

    struct InstallOptions {
        std::string id;
        std::string version;
        bool json = false;
        bool for_me = false;
        bool for_all = false;
    };
    auto options = std::make_shared<InstallOptions>();
    auto* in = app.add_subcommand("install", "Install, update or roll back a plug-in");
    in->add_option("id", options->id, "The plug-in's id, as `krl products` shows it")->required();
    in->add_option("--version", options->version, "The version to install (default: the newest)");
    in->add_flag("--json", options->json, "Write the result as JSON, as `krl invoke install` does");
    auto* in_me = in->add_flag("--for-me", options->for_me,
                               "Only for this account, in its own VST3 folder: no administrator rights needed");
    in->add_flag("--for-all", options->for_all, "For every account, in the shared VST3 folder (the default)")
        ->excludes(in_me);
    in->callback([options, &exit_status] {
        exit_status = install(options->id, options->version, options->json, options->for_me, options->for_all);
    });

    auto un_options = std::make_shared<InstallOptions>();
    auto* un = app.add_subcommand("uninstall", "Remove a plug-in from this computer");
    un->add_option("id", un_options->id, "The plug-in's id")->required();
    un->add_flag("--json", un_options->json, "Write the result as JSON, as `krl invoke uninstall` does");
    auto* un_me = un->add_flag("--for-me", un_options->for_me, "Only the copy in this account's own VST3 folder");
    un->add_flag("--for-all", un_options->for_all, "Only the copy in the shared VST3 folder")->excludes(un_me);
    un->callback([un_options, &exit_status] {
        exit_status = uninstall(un_options->id, un_options->json, un_options->for_me, un_options->for_all);
    });
}

}  // namespace krl::cli
