// The commands of plug-in installation: install, cancel_install, plugin_places, uninstall.
#include <array>

#include "commands/command_table.hpp"
#include "manager/base/release.hpp"
#include "manager/install/install.hpp"
#include "manager/install/uninstall.hpp"
#include "manager/text/unicode_text.hpp"

namespace krl::commands {

namespace {

Release release_argument(const Args& args) {
    auto release = read_release(args.value("release"));
    if (!release) throw ArgumentError(bad_arguments_text(args.command(), "release is not a release record"));
    return *release;
}

nlohmann::json install(const Args& args, const EventSink& events) {
    const std::string product = args.text("product");
    const Release release = release_argument(args);
    const PluginPlace place = chosen_plugin_place(args.flag("for_me"));
    const auto notes = install_plugin(product, release, [&](std::uint64_t done, std::uint64_t total) {
        if (!events) return;
        try {
            // Members in ascending byte order: done, product, total.
            events("install-progress", json_text({{"done", done}, {"product", product}, {"total", total}}));
        } catch (...) {
            // A page that cannot hear the progress does not stop the install.
        }
    }, place);
    return notes;
}

const std::array kCommands = {
    Command{"install", [](const Args& a, const EventSink& events) { return json_text(install(a, events)); }},
    // Beside the written commands: stops one product's install under way in this program; the
    // result is whether one was running.
    Command{"cancel_install", [](const Args& a, const EventSink&) { return json_text(cancel_install(a.text("product"))); }},
    // {"account": folder or null, "all": folder, "all_writable": true/false}
    Command{"plugin_places",
            [](const Args&, const EventSink&) {
                const auto places = plugin_places();
                nlohmann::json result;
                result["account"] = places.account ? nlohmann::json(path_text(*places.account)) : nlohmann::json(nullptr);
                result["all"] = path_text(places.all);
                result["all_writable"] = places.all_writable;
                return json_text(result);
            }},
    Command{"uninstall",
            [](const Args& a, const EventSink&) {
                auto product = a.text("product");
                const auto for_me = a.flag("for_me");
                return json_text(uninstall_plugin(
                    product, for_me ? std::optional(*for_me ? PluginPlace::this_account : PluginPlace::all_accounts)
                                    : std::nullopt));
            }},
};

}  // namespace

std::span<const Command> install_commands() { return kCommands; }

}  // namespace krl::commands
