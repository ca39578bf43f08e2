// A studio's plug-ins from one file: `export` writes the manifest of this computer, `apply`
// makes a computer match one (from the server, or from a folder `bundle` filled, with no
// network at all). The operations are the core's, run through the dispatcher; this file
// passes the options in and prints one line for each step they report.
#include <iostream>
#include <memory>
#include <mutex>

#include "cli/cli_support.hpp"
#include "manager/text/json_text.hpp"

namespace krl::cli {
namespace {

using nlohmann::json;

void warn(const std::string& text) { std::cerr << "krl: warning: " << for_terminal(text) << "\n"; }

json path_or_null(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

// The progress bar of the product being downloaded, ended when the product's line comes.
class Bars {
public:
    void update(const std::string& product, std::uint64_t done, std::uint64_t total) {
        std::lock_guard lock(mutex_);
        if (!bar_ || product != product_) {
            if (bar_) bar_->finish();
            bar_ = std::make_unique<ProgressBar>(for_terminal(product));
            product_ = product;
        }
        bar_->update(done, total);
    }
    void finish() {
        std::lock_guard lock(mutex_);
        if (bar_) bar_->finish();
        bar_.reset();
    }

private:
    std::mutex mutex_;
    std::unique_ptr<ProgressBar> bar_;
    std::string product_;
};

// Hears the events every studio operation sends: warnings and download progress; `line`
// gets the operation's own events.
EventHandler studio_events(Bars& bars, std::function<void(const std::string&, const json&)> line) {
    return [&bars, line = std::move(line)](const std::string& event, const std::string& payload) {
        const json p = json::parse(payload);
        if (event == "install-progress") {
            bars.update(p["product"].get<std::string>(), p["done"].get<std::uint64_t>(), p["total"].get<std::uint64_t>());
            return;
        }
        bars.finish();
        if (event == "studio-warning") warn(p["text"].get<std::string>());
        else line(event, p);
    };
}

int export_manifest(const std::string& file) {
    Bars bars;
    const auto result = call_command("export_manifest", json{{"file", path_or_null(file)}}.dump(),
                                     studio_events(bars, [](const std::string&, const json&) {}), commands::studio_commands());
    if (!result.ok) return fail(result.text);
    if (file.empty()) std::cout << json::parse(result.text)["manifest"].get<std::string>();
    return 0;
}

struct ApplyOptions {
    std::string file;
    std::string from;
    bool dry_run = false;
    bool json = false;
    bool remove_others = false;
    bool detailed_exitcodes = false;
};

// The exit statuses of --detailed-exitcodes. A plug-in held by a running program will have
// a status of its own beside these.
constexpr int kNothingToChange = 0;
constexpr int kFailed = 1;
constexpr int kChanged = 2;

int apply(const ApplyOptions& options) {
    Bars bars;
    const auto on_line = [&options](const std::string& event, const json& step) {
        if (event != "apply-step") return;
        if (options.json) {
            std::cout << dump_json(step) << "\n";  // C1 and bidirectional controls as \u escapes
        } else if (!step.contains("ok") || step["ok"] == true) {
            std::string notes;
            if (step.contains("notes"))
                for (const auto& note : step["notes"]) notes += (notes.empty() ? ": " : "; ") + note.get<std::string>();
            std::cout << for_terminal(step["line"].get<std::string>() + notes) << "\n";
        } else {
            std::cout << for_terminal(step["line"].get<std::string>() + ": failed: " + step["error"].get<std::string>()) << "\n";
        }
        std::cout.flush();
    };
    const json args{{"dry_run", options.dry_run},
                    {"from", path_or_null(options.from)},
                    {"manifest", options.file},
                    {"remove_others", options.remove_others}};
    const auto result = call_command("apply_manifest", args.dump(), studio_events(bars, on_line), commands::studio_commands());
    bars.finish();
    if (!result.ok) return fail(result.text);
    const json summary = json::parse(result.text);
    const auto& failed = summary["failed"];
    if (!failed.empty()) {
        std::string text = std::to_string(failed.size()) + " of " + std::to_string(summary["steps"].get<std::size_t>()) +
                           " products did not end as listed:";
        for (const auto& id : failed) text += " " + id.get<std::string>();
        return fail(text);
    }
    if (options.detailed_exitcodes && summary["changed"] == true) return kChanged;
    return kNothingToChange;
}

int bundle(const std::string& file, const std::string& dir) {
    Bars bars;
    const auto on_line = [](const std::string& event, const json& p) {
        if (event == "bundle-file") std::cout << for_terminal(p["name"].get<std::string>()) << std::endl;
    };
    const auto result = call_command("fill_bundle", json{{"folder", dir}, {"manifest", file}}.dump(),
                                     studio_events(bars, on_line), commands::studio_commands());
    bars.finish();
    if (!result.ok) return fail(result.text);
    const auto failures = json::parse(result.text)["failures"];
    if (failures.empty()) return 0;
    for (const auto& f : failures) std::cerr << "krl: " << for_terminal(f.get<std::string>()) << "\n";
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
    ap->add_flag("--detailed-exitcodes", options->detailed_exitcodes,
                 "Exit 0 when nothing was to change, 2 when something changed (with --dry-run: would change), 1 on failure");
    ap->callback([options, &exit_status] { exit_status = apply(*options); });

    auto bundle_args = std::make_shared<std::pair<std::string, std::string>>();
    auto* bu = app.add_subcommand("bundle", "Download every release a manifest names into a folder, for apply --from");
    bu->add_option("file", bundle_args->first, "The manifest file")->required();
    bu->add_option("dir", bundle_args->second, "The folder to fill")->required();
    bu->callback([bundle_args, &exit_status] { exit_status = bundle(bundle_args->first, bundle_args->second); });
}

}  // namespace krl::cli
