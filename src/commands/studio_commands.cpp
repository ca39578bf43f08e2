// krl's own commands, beside the window's table (the window never has them): a studio's
// manifest written, applied and bundled, and a release already on this computer installed.
// They run through the dispatcher like the others, so that an interrupt cancels their
// downloads, waits for files being placed and clears up.
#include <array>

#include "commands/command_table.hpp"
#include "manager/install/install.hpp"
#include "manager/studio/studio_operations.hpp"

namespace krl::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path path_argument(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

// A path given as a text, or null for none.
std::optional<fs::path> optional_path(const Args& args, const char* name) {
    if (args.value(name).is_null()) return std::nullopt;
    return path_argument(args.text(name));
}

bool flag(const Args& args, const char* name) {
    const json& value = args.value(name);
    if (!value.is_boolean()) throw ArgumentError(bad_arguments_text(args.command(), std::string(name) + " must be true or false"));
    return value.get<bool>();
}

// Events are the caller's to hear: one that cannot be sent does not stop the work.
void send(const EventSink& events, const char* event, const json& payload) {
    if (!events) return;
    try {
        events(event, json_text(payload));
    } catch (...) {
    }
}

StudioWarning warnings(const EventSink& events) {
    return [&events](const std::string& text) { send(events, "studio-warning", {{"text", text}}); };
}

StudioProgress progress(const EventSink& events) {
    return [&events](const std::string& product, std::uint64_t done, std::uint64_t total) {
        // Members in ascending byte order, as the install's own event: done, product, total.
        send(events, "install-progress", {{"done", done}, {"product", product}, {"total", total}});
    };
}

// A step as the JSON lines of `krl apply --json` give it; a real run adds ok and the notes
// or the error.
json step_json(const StepOutcome& outcome, bool ran) {
    const PlanStep& step = outcome.step;
    json line{{"action", step_action(step.kind)},
              {"from", step.from.empty() ? json(nullptr) : json(step.from)},
              {"id", step.id},
              {"line", plan_line(step)},
              {"to", step.to.empty() ? json(nullptr) : json(step.to)}};
    if (!ran) return line;
    line["ok"] = outcome.ok;
    if (outcome.ok) line["notes"] = outcome.notes;
    else line["error"] = outcome.error;
    return line;
}

const std::array kCommands = {
    Command{"install_archive",
            [](const Args& a, const EventSink&) {
                const std::string archive = a.text("archive");  // UTF-8 on every system
                return json_text(install_local_archive(a.text("product"), a.text("version"), path_argument(archive),
                                                       a.text("sha256")));
            }},
    Command{"export_manifest",
            [](const Args& a, const EventSink& events) {
                return json_text({{"manifest", export_manifest(optional_path(a, "file"), warnings(events))}});
            }},
    Command{"apply_manifest",
            [](const Args& a, const EventSink& events) {
                ApplyOptions options;
                options.manifest = path_argument(a.text("manifest"));
                options.from = optional_path(a, "from");
                options.dry_run = flag(a, "dry_run");
                options.remove_others = flag(a, "remove_others");
                const ApplySummary summary = apply_manifest(
                    options,
                    [&](const StepOutcome& outcome) { send(events, "apply-step", step_json(outcome, !options.dry_run)); },
                    progress(events), warnings(events));
                return json_text({{"changed", summary.changed}, {"failed", summary.failed}, {"steps", summary.steps}});
            }},
    Command{"fill_bundle",
            [](const Args& a, const EventSink& events) {
                const BundleSummary summary = fill_bundle(
                    path_argument(a.text("manifest")), path_argument(a.text("folder")),
                    [&](const std::string& name) { send(events, "bundle-file", {{"name", name}}); }, progress(events));
                return json_text({{"failures", summary.failures}, {"files", summary.files}});
            }},
};

}  // namespace

std::span<const Command> studio_commands() { return kCommands; }

}  // namespace krl::commands
