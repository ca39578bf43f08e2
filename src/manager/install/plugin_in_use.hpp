// Which running programs have a plug-in loaded. A host that mapped a bundle's library keeps
// running the old code after the bundle is replaced or removed, and says nothing; naming it
// tells the musician what to restart or rescan.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace krl {

// What an install or an uninstall was doing, for the advice's last words.
enum class BundleChange { update, removal };

// "<program> (process N) has this plug-in loaded: close it, or rescan in it after the update"
// ("… after the removal" for an uninstall).
std::string in_use_text(const platform::ProcessHoldingFiles& holder, BundleChange change);

// The texts for every other process that has a file of the bundle loaded or open (none for a
// bundle that is not there). Never fails; blocking (it reads every process's maps).
std::vector<std::string> in_use_warnings(const std::filesystem::path& bundle, BundleChange change);

// True for a note that in_use_text wrote: callers that count outcomes (krl apply) tell a
// plug-in in use from one that merely changed.
bool is_in_use_note(std::string_view note);

}  // namespace krl
