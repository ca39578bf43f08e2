// The Recycle Bin: the shell's own file operation with undo puts an entry there.
#include "manager/system/wastebasket.hpp"

#include "platform/platform.hpp"

namespace krl {

namespace {

// A bin the shell keeps for the entry's volume and can count, so that a move into it can
// be told from a deletion. A link or junction is left to deletion, which removes the link
// itself: the shell's handling of one is not ours to check, and the user loses nothing but
// a pointer.
bool bin_takes(const std::filesystem::path& entry) {
    return !platform::is_link(entry) && platform::has_recycle_bin(entry) &&
           platform::recycle_bin_items(entry).has_value();
}

}  // namespace

Removal removal_for(const std::filesystem::path& entry) {
    return bin_takes(entry) ? Removal::recycle_bin : Removal::deletion;
}

std::optional<Removal> move_to_wastebasket(const std::filesystem::path& entry) {
    // Without a Recycle Bin the shell would delete for good, which the caller does itself.
    if (!bin_takes(entry)) return std::nullopt;
    const auto before = platform::recycle_bin_items(entry);
    if (platform::move_to_recycle_bin(entry)) return std::nullopt;
    // The shell may end without an error and still leave the entry (a name it refused).
    if (platform::entry_exists(entry)) return std::nullopt;
    // An entry too large for the bin the shell deletes for good without a word, as it was
    // told to ask nothing: only a bin that grew took it.
    const auto after = platform::recycle_bin_items(entry);
    return before && after && *after > *before ? Removal::recycle_bin : Removal::deletion;
}

}  // namespace krl
