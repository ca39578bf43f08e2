// The commands of the manager's own updates: app_update, can_self_update, self_update,
// update_note, download_app.
#include <array>

#include "commands/command_table.hpp"
#include "manager/system/machine_policy.hpp"
#include "manager/update/app_release.hpp"
#include "manager/update/self_update.hpp"
#include "manager/text/json_text.hpp"

namespace krl::commands {

namespace {

// Sends "app-update-progress" for every block; a page that is gone does not stop the
// download.
DownloadProgress update_progress(const EventSink& events) {
    return [&events](std::uint64_t done, std::uint64_t total) {
        try {
            if (events) events("app-update-progress", json_text({{"done", done}, {"total", total}}));
        } catch (...) {
        }
    };
}

const std::array kCommands = {
    Command{"app_update",
            [](const Args&, const EventSink&) {
                auto release = fetch_newest_app_release();
                return release ? dump_json(app_release_to_json(*release)) : json_text(nullptr);
            }},
    Command{"can_self_update",
            [](const Args&, const EventSink&) {
                return json_text(policy_allows_self_update() && own_installer_path().has_value());
            }},
    // Downloads and starts the installer, then the program ends so that it can replace
    // the program's files.
    Command{"self_update",
            [](const Args&, const EventSink& events) {
                start_installer(prepare_self_update(update_progress(events)));
                return json_text(nullptr);
            },
            true},
    // Why the last self-update failed, once (the installer's note), or null.
    Command{"update_note",
            [](const Args&, const EventSink&) {
                auto note = take_failed_update_note();
                return note ? json_text(*note) : json_text(nullptr);
            }},
    Command{"download_app",
            [](const Args&, const EventSink&) {
                download_app();
                return json_text(nullptr);
            }},
};

}  // namespace

std::span<const Command> update_commands() { return kCommands; }

}  // namespace krl::commands
