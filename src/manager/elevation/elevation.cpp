#include "manager/elevation/elevation.hpp"

#include <cstdint>
#include <openssl/rand.h>
#include <vector>

#include "manager/base/closing.hpp"
#include "manager/base/command_error.hpp"
#include "manager/system/elevated_scripts.hpp"
#include "manager/system/system_rules.hpp"
#include "manager/text/hex.hpp"
#include "manager/text/unicode_text.hpp"
#include "platform/platform.hpp"

namespace krl {

std::string unpredictable_name_part() {
    std::uint8_t bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw CommandError("the system gave no random numbers");
    return encode_hex(bytes);
}

bool can_write(const std::filesystem::path& folder) {
    if (platform::create_folders(folder, false)) return false;
    // A new file under a name nobody can guess, made exclusively: a link or anything else
    // someone put at a name is never followed or emptied, and cannot fail the test.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const auto probe =
            folder / (".kavrel-write-test-" + std::to_string(platform::process_id()) + "-" + unpredictable_name_part());
        const auto error = platform::create_new_file(probe, "", false);
        if (platform::is_already_exists(error)) continue;
        if (!error) {
            std::error_code ignored;
            std::filesystem::remove(probe, ignored);
        }
        return !error;
    }
    return false;
}

std::error_code copy_tree(const std::filesystem::path& source, const std::filesystem::path& target) {
    namespace fs = std::filesystem;
    // Every entry of the copy is made afresh, so that nothing found at a name (such as a link
    // another account put there) is followed or written through.
    if (auto error = platform::create_folders(target.parent_path(), false)) return error;
    if (auto error = platform::create_new_folder(target)) return error;
    // The folder's inherited rights from the start, not only once the copy is whole: what a
    // killed copy leaves can then be removed by every account the plug-in folder is granted
    // to. A failure here is left to the caller's own take_folder_rights over the whole copy.
    platform::take_folder_rights(target);
    // The platform's listing: on Windows it reads folders through the extended-length form,
    // so a bundle whose files lie past 260 characters is copied whole.
    const auto entries = platform::list_folder(source);
    if (!entries) return std::make_error_code(std::errc::io_error);
    for (const auto& entry : *entries) {
        const auto from = source / utf8_path(entry.name);
        const auto counterpart = target / utf8_path(entry.name);
        if (platform::is_plain_folder(from)) {
            if (auto failed = copy_tree(from, counterpart)) return failed;
        } else if (platform::is_link(from)) {
            // The unpacking let only links that stay inside the bundle through: copied as
            // links, they point inside the copy, whatever the file system.
            if (auto error = platform::copy_link(from, counterpart)) return error;
        } else if (auto error = platform::copy_file(from, counterpart)) {
            return error;
        } else {
            platform::start_writeback(counterpart);  // written while the next files are copied
        }
    }
    return {};
}

std::string elevation_refused_text(const std::filesystem::path& folder) {
    return std::string(platform::system_display_name()) + " did not let the plug-in into " + path_text(folder) +
           " (administrator rights not given, or a DAW holds the plug-in: close it and try again)";
}

std::string no_elevation_text(std::string_view program, const std::filesystem::path& folder) {
    return "no way to ask for administrator rights was found (" + std::string(program) + " is not installed): " +
           path_text(folder) + " stays as it is";
}

void run_elevated(const std::vector<std::string>& command_line, const std::filesystem::path& folder) {
    const auto result = platform::run_program(command_line);
    // No prompt was shown: saying that the user refused would send them looking for one.
    if (system_rules::tells_a_missing_way_to_ask() && platform::is_not_found(result.start_error))
        throw CommandError(no_elevation_text(command_line.at(0), folder));
    if (result.start_error || result.exit_code != 0) throw CommandError(elevation_refused_text(folder));
}

void grant_folder(const std::filesystem::path& folder, std::string_view account) {
    run_elevated(system_rules::grant_command_line(folder, account), gathering_root(folder));
}

void place_bundle_elevated(const std::filesystem::path& bundle, const std::filesystem::path& source,
                           const std::filesystem::path& aside) {
    run_elevated(system_rules::place_command_line(bundle, source, aside), bundle.parent_path());
}

void remove_bundle_elevated(const std::filesystem::path& bundle) {
    run_elevated(system_rules::remove_command_line(bundle), bundle.parent_path());
}

}  // namespace krl
