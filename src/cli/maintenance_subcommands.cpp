// Friendly sub-commands for upkeep: a plug-in's presets and preference files, the
// manager's own update, and the vendor's website pages.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "cli/cli_support.hpp"
#include "manager/system/machine_policy.hpp"

namespace krl::cli {
namespace {

std::vector<std::string> text_list(const std::string& json_text) {
    return nlohmann::json::parse(json_text).get<std::vector<std::string>>();
}

// Asks on the terminal; only an answer of y or yes agrees.
bool confirm(const std::string& question) {
    std::cerr << question << " [y/N] ";
    std::cerr.flush();
    std::string line;
    if (!std::getline(std::cin, line)) return false;
    for (auto& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto start = line.find_first_not_of(" \t\r");
    auto end = line.find_last_not_of(" \t\r");
    line = start == std::string::npos ? std::string() : line.substr(start, end - start + 1);
    return line == "y" || line == "yes";
}

struct PresetOptions {
    std::string product;
    std::string name;
    bool remove = false;
    bool yes = false;
    bool json = false;
};

int presets(const PresetOptions& options) {
    const std::string args = nlohmann::json{{"name", options.name}, {"product", options.product}}.dump();
    auto listed = call_command("prefs_files", args);
    if (!listed.ok) return fail(listed.text);
    if (options.json) {
        // As `krl invoke` writes the command's result: the exact bytes. Standard output is
        // then for the JSON alone, so there is no question to ask on it.
        if (!options.remove) {
            std::cout << listed.text << "\n";
            return 0;
        }
        if (!options.yes) return fail("--json with --delete needs --yes");
        auto deleted = call_command("delete_prefs", args);
        if (!deleted.ok) return fail(deleted.text);
        std::cout << deleted.text << "\n";
        return 0;
    }
    auto paths = text_list(listed.text);
    if (paths.empty()) {
        std::cout << "No presets or preference files of " << for_terminal(options.name) << " on this computer\n";
        return 0;
    }
    for (const auto& path : paths) std::cout << for_terminal(path) << "\n";  // names on disk may hold anything
    if (!options.remove) return 0;
    std::cout.flush();
    // Where they would go, so that the question says whether they can be taken back.
    const std::string detailed = nlohmann::json{{"details", true}, {"name", options.name}, {"product", options.product}}.dump();
    auto where = call_command("prefs_files", detailed);
    std::size_t to_bin = 0;
    std::string bin = "the Trash";
    if (where.ok) {
        for (const auto& item : nlohmann::json::parse(where.text)) {
            if (item.value("goes", "") == "deleted") continue;
            ++to_bin;
            if (item.value("goes", "") == "recycle_bin") bin = "the Recycle Bin";
        }
    }
    const auto items = [](std::size_t n) { return std::to_string(n) + (n == 1 ? " item" : " items"); };
    const std::string question = to_bin == 0 ? "Delete these " + items(paths.size()) + " for good?"
                                 : to_bin == paths.size()
                                     ? "Move these " + items(paths.size()) + " to " + bin + "?"
                                     : "Move " + items(to_bin) + " to " + bin + " and delete " +
                                           items(paths.size() - to_bin) + " for good?";
    if (!options.yes && !confirm(question)) {
        std::cerr << "Nothing deleted\n";
        return 1;
    }
    auto deleted = call_command("delete_prefs", detailed);
    if (!deleted.ok) return fail(deleted.text);
    std::size_t binned = 0, gone = 0;
    for (const auto& item : nlohmann::json::parse(deleted.text)) {
        const std::string went = item.value("went", "");
        if (went == "trash" || went == "recycle_bin") ++binned;
        else ++gone;
        if (went == "recycle_bin") bin = "the Recycle Bin";
    }
    if (binned) std::cout << "Moved " << items(binned) << " to " << bin << "\n";
    if (gone || !binned) std::cout << "Deleted " << items(gone) << "\n";
    return 0;
}

// One line on standard error, redrawn in place as the installer arrives.
class ProgressLine {
public:
    void show(const std::string& payload) {
        auto value = nlohmann::json::parse(payload, nullptr, false);
        if (!value.is_object()) return;
        const auto done = value.value("done", std::uint64_t{0});
        const auto total = value.value("total", std::uint64_t{0});
        std::lock_guard lock(mutex_);
        // Megabytes for an installer of some size, kilobytes below one.
        const double unit = std::max(total, done) >= 1000000 ? 1e6 : 1e3;
        const char* unit_name = unit == 1e6 ? "MB" : "KB";
        char line[96];
        if (total > 0)
            std::snprintf(line, sizeof line, "\rDownloading the update: %3u%% (%.1f of %.1f %s)",
                          static_cast<unsigned>(std::min<std::uint64_t>(done * 100 / total, 100)), done / unit,
                          total / unit, unit_name);
        else
            std::snprintf(line, sizeof line, "\rDownloading the update: %.1f %s", done / unit, unit_name);
        std::cerr << line;
        std::cerr.flush();
        shown_ = true;
    }
    void end() {
        std::lock_guard lock(mutex_);
        if (shown_) std::cerr << "\n";
        shown_ = false;
    }

private:
    std::mutex mutex_;
    bool shown_ = false;
};

int update_self() {
    // What the installer of the last update could not do is told once, before anything else.
    auto note = call_command("update_note", "{}");
    if (note.ok) {
        const auto text = nlohmann::json::parse(note.text, nullptr, false);
        if (text.is_string())
            std::cout << "The last update did not succeed: " << for_terminal(text.get<std::string>()) << "\n";
    }
    // A computer whose administrator turned the updates off is told so before any request.
    if (auto state = call_command("state", "{}"); state.ok) {
        const auto policy = nlohmann::json::parse(state.text).value("policy", nlohmann::json::object());
        if (policy.value("self_update", true) == false) return fail(std::string(kSelfUpdateManagedText));
    }
    auto offered = call_command("app_update", "{}");
    if (!offered.ok) return fail(offered.text);
    auto release = nlohmann::json::parse(offered.text);
    if (release.is_null()) {
        std::cout << "This is the newest version\n";
        return 0;
    }
    std::cout << "Updating to " << for_terminal(release["version"].get<std::string>()) << "\n";
    std::cout.flush();
    ProgressLine progress;
    auto result = call_command("self_update", "{}", [&progress](const std::string& event, const std::string& payload) {
        if (event == "app-update-progress") progress.show(payload);
    });
    progress.end();
    if (!result.ok) return fail(result.text);
    std::cout << "The installer is running; it opens the new version when it is done\n";
    return 0;
}

int open_site(const std::string& page, const std::string& lang) {
    auto result = call_command("open_site", nlohmann::json{{"lang", lang}, {"page", page}}.dump());
    return result.ok ? 0 : fail(result.text);
}

// The language of the user's locale ("ru_RU.UTF-8" reads as Russian), English without one.
std::string locale_language() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value) return value;
    }
    return "en";
}

}  // namespace

void add_maintenance_commands(CLI::App& app, int& exit_status) {
    auto preset = std::make_shared<PresetOptions>();
    auto* pr = app.add_subcommand("presets", "List a plug-in's presets and preference files, or delete them");
    pr->add_option("id", preset->product, "The plug-in's id, as the catalogue lists it")->required();
    pr->add_option("name", preset->name, "The plug-in's name, as the catalogue shows it")->required();
    pr->add_flag("--delete", preset->remove, "Delete them, after a confirmation");
    pr->add_flag("-y,--yes", preset->yes, "With --delete: do not ask");
    pr->add_flag("--json", preset->json, "Write the result as JSON, as `krl invoke prefs_files` (or delete_prefs) does");
    pr->callback([preset, &exit_status] { exit_status = presets(*preset); });

    auto* up = app.add_subcommand("update-self", "Download, check and start the installer of a newer manager");
    up->callback([&exit_status] {
        exit_status = update_self();
        // The installer replaces this program's files: end at once, as the window would.
        if (exit_status == 0) std::exit(0);
    });

    auto site = std::make_shared<std::pair<std::string, std::string>>("", locale_language());
    auto* os = app.add_subcommand("open-site", "Open a page of the vendor's website: home, privacy, terms, payment");
    os->add_option("page", site->first, "The page's name")->required();
    os->add_option("--lang", site->second, "Language: ru for Russian, anything else for English (default: the locale)");
    os->callback([site, &exit_status] { exit_status = open_site(site->first, site->second); });
}

}  // namespace krl::cli
