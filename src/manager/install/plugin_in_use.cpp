#include "manager/install/plugin_in_use.hpp"

namespace krl {
namespace {
constexpr std::string_view kInUse = " has this plug-in loaded: close it, or rescan in it after the ";
}

std::string in_use_text(const platform::ProcessHoldingFiles& holder, BundleChange change) {
    return holder.program + " (process " + std::to_string(holder.pid) + ")" + std::string(kInUse) +
           (change == BundleChange::update ? "update" : "removal");
}

std::vector<std::string> in_use_warnings(const std::filesystem::path& bundle, BundleChange change) {
    std::vector<std::string> texts;
    if (!platform::entry_exists(bundle) || platform::is_link(bundle)) return texts;
    for (const auto& holder : platform::processes_holding_files_under(bundle)) texts.push_back(in_use_text(holder, change));
    return texts;
}

bool is_in_use_note(std::string_view note) { return note.find(kInUse) != std::string_view::npos; }

}  // namespace krl
