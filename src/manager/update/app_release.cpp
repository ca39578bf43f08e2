#include "manager/update/app_release.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

#include "manager/base/app_info.hpp"
#include "manager/base/command_error.hpp"
#include "manager/catalogue/catalogue_reader.hpp"
#include "manager/network/server_client.hpp"
#include "platform/platform.hpp"

namespace krl {

namespace {

std::uint64_t version_piece_value(std::string_view piece) {
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return 0;
    for (char c : piece)
        if (c < '0' || c > '9') return 0;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (error != std::errc() || end != piece.data() + piece.size()) return 0;  // above 2^64-1
    return value;
}

std::vector<std::uint64_t> version_pieces(std::string_view version) {
    std::vector<std::uint64_t> pieces;
    std::size_t start = 0;
    while (true) {
        std::size_t cut = version.find_first_of(".-", start);
        pieces.push_back(version_piece_value(version.substr(start, cut - start)));
        if (cut == std::string_view::npos) break;
        start = cut + 1;
    }
    return pieces;
}

}  // namespace

bool is_newer_version(std::string_view a, std::string_view b) {
    const auto left = version_pieces(a);
    const auto right = version_pieces(b);
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        std::uint64_t x = i < left.size() ? left[i] : 0;
        std::uint64_t y = i < right.size() ? right[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

std::optional<Release> newest_app_release(const nlohmann::json& document, std::string_view running) {
    if (!document.is_object()) return std::nullopt;
    auto releases = document.find("releases");
    if (releases == document.end() || !releases->is_array()) return std::nullopt;
    std::vector<Release> readable;
    for (const auto& element : *releases) {
        if (!element.is_object()) continue;
        auto platform = element.find("platform");
        if (platform == element.end() || !platform->is_string() ||
            platform->get_ref<const std::string&>() != platform::platform_name())
            continue;
        if (auto release = read_release(element)) readable.push_back(std::move(*release));
    }
    return newest_of(std::move(readable), running);
}

std::optional<Release> newest_of(std::vector<Release> releases, std::string_view running) {
    std::optional<Release> best;
    for (auto& release : releases)
        if (!best || is_newer_version(release.version, best->version)) best = std::move(release);
    if (best && is_newer_version(best->version, running)) return best;
    return std::nullopt;
}

std::optional<Release> fetch_newest_app_release() {
    // Read in one pass, keeping only this platform's readable releases: a hostile answer
    // costs its own length and no more.
    const std::string answer = server_request_text("GET", "/v1/app", std::nullopt, std::nullopt);
    try {
        return newest_of(read_release_list_text(answer, platform::platform_name()), kAppVersion);
    } catch (const nlohmann::json::exception& e) {
        throw CommandError(json_read_failure_text(e));
    }
}

nlohmann::ordered_json app_release_to_json(const Release& release) {
    nlohmann::ordered_json object;
    object["version"] = release.version;
    object["platform"] = release.platform;
    object["url"] = release.url;
    object["sha256"] = release.sha256;
    object["size"] = release.size;
    object["notes"] = release.notes;
    object["created"] = release.created;
    object["signature"] = release.signature;
    return object;
}

std::optional<std::filesystem::path> own_installer_path() {
    auto program = platform::program_path();
    if (!program) return std::nullopt;
    auto marker = program->parent_path() / ("uninstall" + std::string(platform::executable_suffix()));
    std::error_code ec;
    (void)std::filesystem::status(marker, ec);
    if (ec) return std::nullopt;
    return program;
}

}  // namespace krl
