#include "manager/install/plugin_folders.hpp"

#include <algorithm>
#include <memory>
#include <plist/plist.h>

#include "manager/base/settings.hpp"
#include "manager/base/tunables.hpp"
#include "manager/system/system_rules.hpp"
#include "manager/text/unicode_text.hpp"
#include "platform/platform.hpp"
#include "platform/utf8.hpp"

namespace krl {
namespace {

constexpr std::string_view kVersionKey = "\"Version\"";
// Names are at most 255 bytes. The cap was set by an older work-folder name
// ("kavrel-plugins-manager-<pid>-<id>", pid up to ten digits) and is kept; the longest name
// built from an id now is a set-aside bundle (".<id>.vst3.previous-<pid>"), which it fits.
constexpr std::size_t kMaxProductIdBytes = 255 - std::string_view("kavrel-plugins-manager-4294967295-").size();

using tunables::kMaxVersionFileBytes;

// A bundle's own file: in a folder other accounts may write, anything can stand at its
// name, so a link, a fifo, a device or a file past the cap reads as no file.
std::optional<std::string> read_whole_file(const std::filesystem::path& file) {
    std::string bytes;
    if (platform::read_regular_file(file, kMaxVersionFileBytes, bytes, platform::LinkRule::refuse)) return std::nullopt;
    return bytes;
}

struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};

// Nothing when the file does not read as a property list; otherwise the file's answer,
// which may itself be nothing.
std::optional<std::optional<std::string>> version_from_info_plist(const std::filesystem::path& file) {
    auto bytes = read_whole_file(file);
    if (!bytes || bytes->empty() || bytes->size() > UINT32_MAX) return std::nullopt;
    plist_t parsed = nullptr;
    plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &parsed);
    std::unique_ptr<void, PlistDeleter> root(parsed);
    if (!root) return std::nullopt;
    if (plist_get_node_type(root.get()) != PLIST_DICT) return std::optional<std::string>();
    plist_t item = plist_dict_get_item(root.get(), "CFBundleShortVersionString");
    if (!item || plist_get_node_type(item) != PLIST_STRING) return std::optional<std::string>();
    // Read in place: a binary list may hold a NUL character inside a string, and the
    // library's copying getter stops the whole program on such a string. The version is
    // the text before the NUL, as the library gives it for a string of plain bytes.
    const char* value = plist_get_string_ptr(item, nullptr);
    if (!value) return std::optional<std::string>();
    std::string version(value);
    // A version the page cannot show as text (not UTF-8) names no version.
    if (!is_valid_utf8(version)) return std::optional<std::string>();
    return std::optional<std::string>(std::move(version));
}

}  // namespace

std::filesystem::path vst3_root() {
    if (auto root = env_path("KRL_VST3_ROOT")) return *root;
    return platform::default_vst3_root();
}

bool vst3_dir_is_set() { return env_path("KRL_VST3_DIR").has_value(); }

std::string_view plugin_place_name(PluginPlace place) {
    return place == PluginPlace::this_account ? "account" : "all";
}

std::optional<std::filesystem::path> account_vst3_dir() {
    if (vst3_dir_is_set()) return std::nullopt;
    const auto root = system_rules::account_vst3_root();
    if (!root) return std::nullopt;
    const auto dir = *root / kPluginVendorFolder;
    if (dir.lexically_normal() == (vst3_root() / kPluginVendorFolder).lexically_normal()) return std::nullopt;
    return dir;
}

PluginDirs plugin_dirs(PluginPlace place) {
    PluginDirs dirs;
    for (std::size_t i = 0; i < kPluginFormatCount; ++i) dirs.folders[i] = plugin_formats()[i].folder(place);
    return dirs;
}

std::optional<std::filesystem::path> legacy_vst3_bundle(std::string_view product) {
    if (vst3_dir_is_set()) return std::nullopt;
    auto bundle = vst3_root() / utf8_path(std::string(product) + std::string(plugin_format(kVst3Format).suffix));
    if (!platform::entry_exists(bundle)) return std::nullopt;
    // The root is shared by every vendor: a bundle whose own files name another vendor is
    // theirs, even when its name matches one of ours, and stays.
    if (platform::entry_kind(bundle) == platform::EntryKind::other) {
        if (auto text = read_whole_file(bundle / "Contents" / "Resources" / "moduleinfo.json"))
            if (names_another_vendor(*text)) return std::nullopt;
    }
    return bundle;
}

std::optional<std::filesystem::path> our_legacy_vst3_bundle(std::string_view product) {
    auto bundle = legacy_vst3_bundle(product);
    if (!bundle) return std::nullopt;
    auto text = read_whole_file(*bundle / "Contents" / "Resources" / "moduleinfo.json");
    if (!text || !names_our_vendor(*text)) return std::nullopt;
    return bundle;
}

namespace {

// Whether the first "Vendor" value of a moduleinfo.json begins with Kavrel; nothing when the
// text names no vendor.
std::optional<bool> vendor_is_ours(std::string_view moduleinfo);

}  // namespace

bool names_our_vendor(std::string_view moduleinfo) { return vendor_is_ours(moduleinfo).value_or(false); }

bool names_another_vendor(std::string_view moduleinfo) { return !vendor_is_ours(moduleinfo).value_or(true); }

namespace {

std::optional<bool> vendor_is_ours(std::string_view moduleinfo) {
    // The same reading as the grant's gathering: the first "Vendor" key (any case), then
    // blanks, a colon, blanks and the value's opening quote.
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    const auto starts_with_folded = [&](std::string_view text, std::string_view word) {
        if (text.size() < word.size()) return false;
        for (std::size_t i = 0; i < word.size(); ++i)
            if (lower(text[i]) != word[i]) return false;
        return true;
    };
    constexpr std::string_view key = "\"vendor\"";
    for (std::size_t at = 0; at + key.size() <= moduleinfo.size(); ++at) {
        if (!starts_with_folded(moduleinfo.substr(at), key)) continue;
        std::string_view rest = moduleinfo.substr(at + key.size());
        const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
        while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
        if (rest.empty() || rest.front() != ':') continue;
        rest.remove_prefix(1);
        while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
        if (rest.empty() || rest.front() != '"') continue;
        return starts_with_folded(rest.substr(1), "kavrel");
    }
    return std::nullopt;
}

}  // namespace

bool is_development_link(const std::filesystem::path& path) {
    return platform::entry_kind(path) == platform::EntryKind::development_link;
}

std::optional<std::string> scan_moduleinfo_version(std::string_view text) {
    const auto key = text.find(kVersionKey);
    if (key == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(key + kVersionKey.size());
    if (auto next = rest.find(kVersionKey); next != std::string_view::npos) rest = rest.substr(0, next);
    const auto open = rest.find('"');
    if (open == std::string_view::npos) return std::nullopt;
    rest = rest.substr(open + 1);
    return std::string(rest.substr(0, rest.find('"')));
}

std::optional<std::string> installed_version(const std::filesystem::path& bundle) {
    switch (platform::entry_kind(bundle)) {
    case platform::EntryKind::none:
        return std::nullopt;
    case platform::EntryKind::development_link:
        return std::string(kDevelopmentVersion);
    case platform::EntryKind::other:
        break;
    }
    return bundle_version(bundle);
}

std::optional<std::string> bundle_version(const std::filesystem::path& bundle) {
    if (auto answer = version_from_info_plist(bundle / "Contents" / "Info.plist")) return *answer;
    auto text = read_whole_file(bundle / "Contents" / "Resources" / "moduleinfo.json");
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return scan_moduleinfo_version(*text);
}

bool left_by_dead_process(std::string_view name, std::string_view prefix, char separator) {
    if (!name.starts_with(prefix)) return false;
    name.remove_prefix(prefix.size());
    const auto digits = std::min(name.find_first_not_of("0123456789"), name.size());
    if (digits == 0 || digits > 9 || (digits < name.size() && name[digits] != separator)) return false;
    const unsigned long pid = std::stoul(std::string(name.substr(0, digits)));
    return pid != platform::process_id() && !platform::process_exists(pid);
}

namespace {

constexpr struct {
    BundleStep step;
    std::string_view marker;
} kBundleSteps[] = {
    {BundleStep::incoming, ".incoming-"},
    {BundleStep::previous, ".previous-"},
    {BundleStep::removing, ".removing-"},
};

// The write test's file: ".kavrel-write-test-<pid>-<random part>".
constexpr std::string_view kWriteTestPrefix = ".kavrel-write-test-";

}  // namespace

std::filesystem::path bundle_step_path(const std::filesystem::path& bundle, BundleStep step) {
    std::string_view marker;
    for (const auto& known : kBundleSteps)
        if (known.step == step) marker = known.marker;
    return bundle.parent_path() /
           utf8_path("." + path_text(bundle.filename()) + std::string(marker) + std::to_string(platform::process_id()));
}

std::vector<std::string> settle_interrupted_changes(const std::filesystem::path& folder) {
    std::vector<std::string> left;
    const auto entries = platform::list_folder(folder);
    if (!entries) return left;
    const auto note = [&](const std::filesystem::path& path, const std::error_code& error) {
        if (error) left.push_back(path_text(path) + " is left behind: " + platform::os_error_text(error));
    };
    for (const auto& entry : *entries) {
        const std::string_view name = entry.name;
        const auto path = folder / utf8_path(entry.name);
        if (left_by_dead_process(name, kWriteTestPrefix, '-')) {
            note(path, platform::remove_tree(path));
            continue;
        }
        if (!name.starts_with('.')) continue;
        for (const auto& known : kBundleSteps) {
            const auto at = name.rfind(known.marker);
            if (at == std::string_view::npos || at < 2) continue;
            if (!left_by_dead_process(name.substr(at), known.marker, '\0')) continue;
            const auto bundle = folder / utf8_path(name.substr(1, at - 1));
            if (known.step == BundleStep::previous && !platform::entry_exists(bundle)) {
                // The old bundle, whole, with nothing in its place: it is what the user had.
                std::error_code ec = platform::rename_new(path, bundle);
                if (!ec) ec = platform::flush_folder(folder);
                note(path, ec);
            } else {
                note(path, platform::remove_tree(path));
            }
            break;
        }
    }
    return left;
}

bool is_plain_product_id(std::string_view product) {
    if (product.empty() || product == "." || product == ".." || product.size() > kMaxProductIdBytes) return false;
    return product.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

}  // namespace krl
