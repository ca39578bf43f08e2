#include "manager/update/app_release.hpp"

#include "manager/base/app_info.hpp"
#include "manager/base/command_error.hpp"
#include "manager/base/settings.hpp"
#include "manager/catalogue/catalogue_reader.hpp"
#include "manager/catalogue/version_order.hpp"
#include "manager/network/server_client.hpp"
#include "platform/platform.hpp"

namespace krl {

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
    visit_release(release, kReleaseFields, [&](std::string_view name, const auto& value) { object[std::string(name)] = value; });
    return object;
}

namespace {

bool present_beside(const std::filesystem::path& program, const std::string& name) {
    std::error_code ec;
    (void)std::filesystem::status(program.parent_path() / name, ec);
    return !ec;
}

const std::string kUninstallerName = "uninstall" + std::string(platform::executable_suffix());

// True when `path` lies inside `folder` (compared piece by piece, as written).
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    const auto inner = path.lexically_normal();
    const auto outer = folder.lexically_normal();
    auto a = inner.begin();
    for (auto b = outer.begin(); b != outer.end(); ++b, ++a) {
        if (b->empty()) continue;  // a trailing separator
        if (a == inner.end() || *a != *b) return false;
    }
    return true;
}

}  // namespace

std::optional<std::filesystem::path> own_installer_path() {
    auto program = platform::program_path();
    if (!program) return std::nullopt;
    const AppInstall kind = app_install_of(*program, home_dir());
    if (kind != AppInstall::all_accounts && kind != AppInstall::this_account) return std::nullopt;
    return program;
}

AppInstall app_install_of(const std::filesystem::path& program, const std::filesystem::path& home) {
    if (present_beside(program, std::string(kPackageMarkerName))) return AppInstall::package;
    if (present_beside(program, kUninstallerName)) {
        return !home.empty() && home.is_absolute() && lies_inside(program, home) ? AppInstall::this_account
                                                                                 : AppInstall::all_accounts;
    }
#ifndef _WIN32
    // The package's prefix: the project's own installers use /opt and ~/.local/opt, and a
    // copy built from source goes under /usr/local.
    if (lies_inside(program, "/usr") && !lies_inside(program, "/usr/local")) return AppInstall::package;
#endif
    return AppInstall::portable;
}

AppInstall app_install() {
    auto program = platform::program_path();
    return program ? app_install_of(*program, home_dir()) : AppInstall::portable;
}

std::string_view app_install_name(AppInstall kind) {
    switch (kind) {
        case AppInstall::package:
            return "package";
        case AppInstall::all_accounts:
            return "all_accounts";
        case AppInstall::this_account:
            return "this_account";
        case AppInstall::portable:
            break;
    }
    return "portable";
}

}  // namespace krl
