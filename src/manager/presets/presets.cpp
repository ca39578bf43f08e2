#include "manager/presets/presets.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include "manager/base/command_error.hpp"
#include "manager/base/settings.hpp"
#include "manager/install/plugin_folders.hpp"
#include "manager/install/plugin_formats.hpp"
#include "manager/system/system_rules.hpp"
#include "manager/system/system_settings.hpp"
#include "manager/text/unicode_text.hpp"
#include "platform/platform.hpp"

namespace fs = std::filesystem;

namespace krl {

namespace {

constexpr std::string_view kVendorFolder = "Kavrel";

// The product's fixed places: its preference folder and ".prefs" file in the vendor's roaming
// folder, then its preset folder of each format that keeps presets (VST3), in table order.
std::vector<fs::path> fixed_places(const std::string& product) {
    const fs::path vendor = roaming_data_dir() / kVendorFolder;
    std::vector<fs::path> places = {vendor / utf8_path(product), vendor / utf8_path(product + ".prefs")};
    for (const PluginFormat& format : plugin_formats())
        if (format.presets_root) places.push_back(format.presets_root(home_dir()) / kVendorFolder / utf8_path(product));
    return places;
}

// Whether the path's metadata can be read, following links.
bool exists_following_links(const fs::path& path) {
    std::error_code ec;
    (void)fs::status(path, ec);
    return !ec;
}

bool contains_key(const std::string& haystack, const std::string& key) {
    return !key.empty() && haystack.find(key) != std::string::npos;
}

// The vendor's roaming folder holds, beside the products' own items, entries that belong
// to no one product: the JSFX folder that all of them share and the program's own folder
// with the session file.
constexpr std::array<std::string_view, 2> kVendorOwnEntries = {"JSFX", "Plugins Manager"};

// The name as a file system that ignores case (and, on Windows, trailing dots and
// spaces) takes it. Applied on every system: such a file system may hold the roaming
// folder wherever the program runs.
std::string folded_name(std::string_view name) {
    std::string folded = lower_case(name);
    while (!folded.empty() && (folded.back() == '.' || folded.back() == ' ')) folded.pop_back();
    return folded;
}

// True when the two paths lead to the same entry on disk (both exist).
bool same_entry(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

// True when the product's fixed places would be, or lead to, one of the vendor's own
// entries: by name, or on disk (another spelling the file system takes for the same
// entry, a link) the JSFX folder, the session file or a folder that holds it.
bool names_vendor_own_entry(std::string_view product) {
    const std::string folded = folded_name(product);
    for (std::string_view own : kVendorOwnEntries)
        if (folded == folded_name(own)) return true;
    const std::string product_name(product);
    const fs::path vendor = roaming_data_dir() / kVendorFolder;
    std::vector<fs::path> own = {vendor / "JSFX"};
    for (fs::path at = session_file(); at.has_relative_path(); at = at.parent_path()) own.push_back(at);
    for (const fs::path& fixed : fixed_places(product_name)) {
        if (!exists_following_links(fixed)) continue;
        for (const fs::path& entry : own)
            if (same_entry(fixed, entry)) return true;
    }
    return false;
}

// An id that is not one plain name could make the fixed places the vendor's folders
// themselves, or lead outside them; one that names the vendor's own entries would make
// them the product's.
void require_plain_product_id(std::string_view product) {
    if (!is_plain_product_id(product) || names_vendor_own_entry(product)) throw CommandError("no such product");
}

}  // namespace

std::string match_key(std::string_view text) {
    std::string lowered = lower_case(text);
    std::string key;
    key.reserve(lowered.size());
    std::size_t i = 0;
    while (i < lowered.size()) {
        const std::size_t start = i;
        const char32_t c = next_code_point(lowered, i);
        if (c != 0xFFFD && is_letter_or_digit(c)) key.append(lowered, start, i - start);
    }
    return key;
}

bool path_order_less(const fs::path& a, const fs::path& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](const fs::path& x, const fs::path& y) {
                                            // std::string compares its chars as unsigned bytes.
                                            return system_rules::name_order_bytes(x) < system_rules::name_order_bytes(y);
                                        });
}

std::vector<fs::path> find_prefs_files(std::string_view product, std::string_view name) {
    const std::string id_key = match_key(product);
    const std::string name_key = match_key(name);
    const fs::path vendor = roaming_data_dir() / kVendorFolder;
    std::vector<fs::path> found;

    std::error_code ec;
    const fs::path jsfx = vendor / "JSFX";
    for (fs::directory_iterator it(jsfx, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path entry = it->path();
        const std::string key = match_key(path_text_lossy(entry.filename()));
        if (contains_key(key, id_key) || contains_key(key, name_key)) found.push_back(entry);
    }

    const std::string product_name(product);
    for (const fs::path& fixed : fixed_places(product_name)) {
        if (exists_following_links(fixed)) found.push_back(fixed);
    }

    std::stable_sort(found.begin(), found.end(), path_order_less);
    return found;
}

std::vector<std::string> prefs_files(std::string_view product, std::string_view name) {
    require_plain_product_id(product);
    std::vector<std::string> texts;
    for (const auto& path : find_prefs_files(product, name)) texts.push_back(path_text_lossy(path));
    return texts;
}

std::vector<PrefsItem> prefs_details(std::string_view product, std::string_view name) {
    require_plain_product_id(product);
    std::vector<PrefsItem> items;
    for (const auto& path : find_prefs_files(product, name)) {
        PrefsItem item;
        item.path = path_text_lossy(path);
        item.kind = "file";
        if (platform::is_link(path)) {
            item.kind = "link";
        } else if (platform::is_plain_folder(path)) {
            item.kind = "folder";
            std::vector<fs::path> inside;
            std::error_code ec;
            // A link inside (on Windows a junction too, which the library may take for a
            // folder) counts as one file and is never entered, so nothing outside the item
            // is counted.
            for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
                 !ec && it != end; it.increment(ec)) {
                const bool link = platform::is_link(it->path());
                if (link) it.disable_recursion_pending();
                std::error_code kind_ec;
                if (!link && it->is_directory(kind_ec)) continue;
                ++item.files;
                inside.push_back(it->path().lexically_relative(path));
            }
            std::sort(inside.begin(), inside.end(), path_order_less);
            for (std::size_t i = 0; i < inside.size() && i < kPrefsItemNames; ++i)
                item.names.push_back(path_text_lossy(inside[i]));
        }
        item.goes = removal_for(path);
        items.push_back(std::move(item));
    }
    return items;
}

nlohmann::json to_json(const std::vector<PrefsItem>& items) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : items)
        out.push_back({{"files", item.files}, {"goes", removal_text(item.goes)}, {"kind", item.kind},
                       {"names", item.names}, {"path", item.path}});
    return out;
}

nlohmann::json to_json(const std::vector<RemovedPrefsItem>& items) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : items) out.push_back({{"path", item.path}, {"went", removal_text(item.went)}});
    return out;
}

std::vector<std::string> delete_prefs(std::string_view product, std::string_view name) {
    std::vector<std::string> paths;
    for (auto& item : remove_prefs(product, name)) paths.push_back(std::move(item.path));
    return paths;
}

std::vector<RemovedPrefsItem> remove_prefs(std::string_view product, std::string_view name) {
    require_plain_product_id(product);
    std::vector<RemovedPrefsItem> removed;
    for (const auto& path : find_prefs_files(product, name)) {
        // A user who removes by mistake can take it back from the wastebasket; only what no
        // wastebasket takes is deleted for good.
        if (auto went = move_to_wastebasket(path)) {
            removed.push_back({path_text_lossy(path), *went});
            continue;
        }
        std::error_code ec;
        const auto target = fs::status(path, ec);
        const bool whole_folder = !ec && fs::is_directory(target) && !platform::is_link(path);
        ec.clear();
        // A link, a file or an unreadable item goes as a file: a link is removed, never
        // what it points to. A folder goes with everything in it, and a link inside it as
        // a link.
        bool gone = false;
        if (!whole_folder) {
            gone = fs::remove(path, ec);
        } else if (platform::entry_exists(path)) {
            ec = platform::remove_tree(path);
            gone = true;
        }
        // Another call may have taken the item away since it was found.
        if (!ec && !gone) ec = std::make_error_code(std::errc::no_such_file_or_directory);
        if (ec) throw CommandError("cannot delete " + path_text_lossy(path) + ": " + platform::os_error_text(ec));
        removed.push_back({path_text_lossy(path), Removal::deletion});
    }
    return removed;
}

}  // namespace krl
