// The Recycle Bin: the shell's own file operation with undo puts an entry there.
#include "manager/system/wastebasket.hpp"

#include "platform/platform.hpp"

namespace krl {

Removal removal_for(const std::filesystem::path& entry) {
    return platform::has_recycle_bin(entry) ? Removal::recycle_bin : Removal::deletion;
}

std::optional<Removal> move_to_wastebasket(const std::filesystem::path& entry) {
    // Without a Recycle Bin the shell would delete for good, which the caller does itself.
    if (!platform::has_recycle_bin(entry)) return std::nullopt;
    if (platform::move_to_recycle_bin(entry)) return std::nullopt;
    // The shell may end without an error and still leave the entry (a name it refused).
    if (platform::entry_exists(entry)) return std::nullopt;
    return Removal::recycle_bin;
}

}  // namespace krl
