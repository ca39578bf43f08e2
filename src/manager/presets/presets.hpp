// A plug-in's presets and preference files, which live outside its bundle and so survive
// an uninstall: finding them by the product's id and display name, and deleting them.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "manager/system/wastebasket.hpp"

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
// Removes every item found, in order: to the desktop's wastebasket where one takes it,
// otherwise deleted; the first item that can be neither ends it with
// "cannot delete <path>: <system message>", leaving the items after it alone. Gives the
// paths removed.
std::vector<std::string> delete_prefs(std::string_view product, std::string_view name);

// One removed item and where it went.
struct RemovedPrefsItem {
    std::string path;
    Removal went;
};

// delete_prefs, telling where each item went; fails as it does. Any thread.
std::vector<RemovedPrefsItem> remove_prefs(std::string_view product, std::string_view name);

// How many names of a folder's files an item carries at most.
constexpr std::size_t kPrefsItemNames = 100;

// What one found item is and holds, for a user deciding whether to remove it.
struct PrefsItem {
    std::string path;
    // "file", "folder" or "link" (a link is removed as a link, so what it leads to is not
    // looked into).
    std::string kind;
    // For a folder: the files at every depth below it (links among them counted as files,
    // never followed) and the first kPrefsItemNames of their paths inside the folder, in
    // path order.
    std::uint64_t files = 0;
    std::vector<std::string> names;
    // Where removing it would take it now.
    Removal goes = Removal::deletion;
};

// prefs_files with what each item is and holds; refuses the same ids. Never fails
// otherwise: a folder that cannot be read counts what could be. Any thread.
std::vector<PrefsItem> prefs_details(std::string_view product, std::string_view name);

// The items as the commands answer with details: objects {"files", "goes", "kind", "names",
// "path"}, and {"path", "went"} for removed ones, "goes" and "went" as removal_text names them.
// Never fail; any thread.
nlohmann::json to_json(const std::vector<PrefsItem>& items);
nlohmann::json to_json(const std::vector<RemovedPrefsItem>& items);

}  // namespace krl
