#include "manager/presets/presets.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include "manager/base/command_error.hpp"
#include "manager/base/settings.hpp"
#include "manager/install/plugin_folders.hpp"
#include "manager/system/system_rules.hpp"
#include "manager/system/system_settings.hpp"
#include "manager/text/unicode_text.hpp"
#include "platform/platform.hpp"

namespace fs = std::filesystem;

namespace krl {

namespace {

constexpr std::string_view kVendorFolder = "Kavrel";

// Where the vendor's plug-ins keep their VST3 presets.
fs::path vst3_presets_dir() { return system_rules::vst3_presets_root(home_dir()) / kVendorFolder; }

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
    for (const fs::path& fixed : {vendor / utf8_path(product_name), vendor / utf8_path(product_name + ".prefs"),
                                  vst3_presets_dir() / utf8_path(product_name)}) {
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
    for (const fs::path& fixed : {vendor / utf8_path(product_name), vendor / utf8_path(product_name + ".prefs"),
                                  vst3_presets_dir() / utf8_path(product_name)}) {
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

std::vector<std::string> delete_prefs(std::string_view product, std::string_view name) {
    require_plain_product_id(product);
    std::vector<std::string> deleted;
    for (const auto& path : find_prefs_files(product, name)) {
        std::error_code ec;
        const auto target = fs::status(path, ec);
        const bool whole_folder = !ec && fs::is_directory(target) && !platform::is_link(path);
        ec.clear();
        // A link, a file or an unreadable item goes as a file: a link is removed, never
        // what it points to. A folder goes with everything in it, and a link inside it as
        // a link.
        bool removed = false;
        if (!whole_folder) {
            removed = fs::remove(path, ec);
        } else if (platform::entry_exists(path)) {
            ec = platform::remove_tree(path);
            removed = true;
        }
        // Another call may have taken the item away since it was found.
        if (!ec && !removed) ec = std::make_error_code(std::errc::no_such_file_or_directory);
        if (ec) throw CommandError("cannot delete " + path_text_lossy(path) + ": " + platform::os_error_text(ec));
        deleted.push_back(path_text_lossy(path));
    }
    return deleted;
}

}  // namespace krl
