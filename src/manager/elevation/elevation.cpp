#include "manager/elevation/elevation.hpp"

#include "manager/base/command_error.hpp"
#include "manager/elevation/elevated_scripts.hpp"
#include "manager/system/system_rules.hpp"
#include "manager/text/unicode_text.hpp"
#include "platform/platform.hpp"

namespace krl {

bool can_write(const std::filesystem::path& folder) {
    bool ok = platform::create_folders(folder, false) == 0;
    const auto probe = folder / (".kavrel-write-test-" + std::to_string(platform::process_id()));
    if (ok) ok = platform::write_file(probe, "", false) == 0;
    std::error_code ignored;
    std::filesystem::remove(probe, ignored);
    return ok;
}

std::error_code copy_tree(const std::filesystem::path& source, const std::filesystem::path& target) {
    namespace fs = std::filesystem;
    const auto system_error = [](int rc) { return std::error_code(rc, std::system_category()); };
    if (int rc = platform::create_folders(target, false)) return system_error(rc);
    std::error_code ec;
    fs::directory_iterator it(source, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const auto counterpart = target / it->path().filename();
        if (platform::is_plain_folder(it->path())) {
            if (auto failed = copy_tree(it->path(), counterpart)) return failed;
        } else if (int rc = platform::copy_file(it->path(), counterpart)) {
            return system_error(rc);
        }
    }
    return ec;
}

std::string elevation_refused_text(const std::filesystem::path& folder) {
    return std::string(platform::system_display_name()) + " did not let the plug-in into " + path_text(folder) +
           " (administrator rights not given, or a DAW holds the plug-in: close it and try again)";
}

void run_elevated(const std::vector<std::string>& command_line, const std::filesystem::path& folder) {
    const auto result = platform::run_program(command_line);
    if (result.start_error != 0 || result.exit_code != 0) throw CommandError(elevation_refused_text(folder));
}

void grant_folder(const std::filesystem::path& folder, std::string_view account) {
    run_elevated(system_rules::grant_command_line(folder, account), gathering_root(folder));
}

void place_bundle_elevated(const std::filesystem::path& bundle, const std::filesystem::path& source,
                           const std::filesystem::path& aside) {
    run_elevated(system_rules::place_command_line(bundle, source, aside), bundle.parent_path());
}

void remove_bundle(const std::filesystem::path& bundle) {
    const auto folder = bundle.parent_path();
    if (can_write(folder)) {
        // A link is removed as a link; the walk never enters what it points to.
        if (int rc = platform::remove_tree(bundle))
            throw CommandError("cannot remove " + path_text(bundle) + ": " + platform::os_error_text(rc));
        return;
    }
    run_elevated(system_rules::remove_command_line(bundle), folder);
}

}  // namespace krl
