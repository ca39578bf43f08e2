// The desktop's wastebasket, where a removal the user may regret goes first: the home or
// volume trash of the freedesktop layout on Linux, the Recycle Bin on Windows.
#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

namespace krl {

// Where removing an entry takes it.
enum class Removal { trash, recycle_bin, deletion };

// The removal as the commands name it: "trash", "recycle_bin" or "deleted".
constexpr std::string_view removal_text(Removal removal) {
    switch (removal) {
        case Removal::trash: return "trash";
        case Removal::recycle_bin: return "recycle_bin";
        case Removal::deletion: break;
    }
    return "deleted";
}

// Where removing the entry would take it now, without changing anything: the wastebasket
// that would take it, or deletion when none would. Never fails; any thread.
Removal removal_for(const std::filesystem::path& entry);

// Moves the entry (a link as a link, a folder with all it holds) to the wastebasket that
// takes it, making the trash folders it needs. Returns where it went, or nothing when no
// wastebasket takes it or the move failed, the entry then being where it was. When the
// system's wastebasket deleted it for good instead (Windows does so with an entry too large
// for its Recycle Bin), the answer is deletion. Any thread.
std::optional<Removal> move_to_wastebasket(const std::filesystem::path& entry);

}  // namespace krl
