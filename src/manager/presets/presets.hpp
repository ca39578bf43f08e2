// A plug-in's presets and preference files, which live outside its bundle and so survive
// an uninstall: finding them by the product's id and display name, and deleting them.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace krl {

// The text lower-cased (full Unicode) with everything but letters and digits dropped.
std::string match_key(std::string_view text);

// Path order: component by component, names compared by their UTF-8 bytes, a path that
// is a leading part of another first.
bool path_order_less(const std::filesystem::path& a, const std::filesystem::path& b);

// The matching entries of the vendor's JSFX folder, then the product's preference folder,
// its ".prefs" file and its VST3 preset folder where they exist, sorted by path order.
// Never fails; the id must already have been checked.
std::vector<std::filesystem::path> find_prefs_files(std::string_view product, std::string_view name);

// The commands: the paths as text. Both refuse with "no such product", before anything
// is deleted, an id that is not a plain name or that names one of the vendor's own
// entries (the shared JSFX folder, the program's folder with the session file), compared
// without regard to case, and an id whose places are those entries on disk.
std::vector<std::string> prefs_files(std::string_view product, std::string_view name);
// Deletes every item found, in order; the first failure ends it with
// "cannot delete <path>: <system message>", leaving the items after it alone.
std::vector<std::string> delete_prefs(std::string_view product, std::string_view name);

}  // namespace krl
