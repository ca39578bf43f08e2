#include "manager/studio/studio_files.hpp"

#include "manager/base/command_error.hpp"
#include "manager/elevation/elevation.hpp"
#include "manager/text/unicode_text.hpp"
#include "platform/platform.hpp"

namespace krl {
namespace {

namespace fs = std::filesystem;

std::string cannot_write(const fs::path& path, const std::error_code& error) {
    return "cannot write " + path_text(path) + ": " + platform::os_error_text(error);
}

// A hidden name beside `path` that nobody can take beforehand.
fs::path temporary_name(const fs::path& folder, const std::string& name) {
    return folder / ("." + name + ".new-" + std::to_string(platform::process_id()) + "-" + unpredictable_name_part());
}

}  // namespace

std::string read_studio_file(const fs::path& file) {
    std::string bytes;
    if (auto error = platform::read_regular_file(file, kMaxStudioFileBytes, bytes, platform::LinkRule::follow))
        throw CommandError("cannot read " + path_text(file) + ": " + platform::os_error_text(error));
    return bytes;
}

void write_file_in_place(const fs::path& path, std::string_view text) {
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    const fs::path draft = temporary_name(folder, path_text(path.filename()));
    if (auto error = platform::create_new_file(draft, text, false)) throw CommandError(cannot_write(path, error));
    if (auto error = platform::replace_by_rename(draft, path)) {
        platform::remove_tree(draft);
        throw CommandError(cannot_write(path, error));
    }
}

std::string bundle_folder_refused_text(const fs::path& folder) {
    return "refused: " + path_text(folder) +
           " is not a folder of this account's own that other accounts cannot change: choose another folder";
}

BundleFolder::BundleFolder(const fs::path& folder) : folder_(folder) {
    if (!platform::entry_exists(folder_)) {
        if (auto error = platform::create_folders(folder_, false)) throw CommandError(platform::os_error_text(error));
    }
    // Another account that may change the folder could put links or its own files at the
    // names written here, or swap them after they are checked.
    if (!platform::is_own_unshared_folder(folder_)) throw CommandError(bundle_folder_refused_text(folder_));
    std::error_code error;
    for (int attempt = 0; attempt < 8; ++attempt) {
        work_ = temporary_name(folder_, "kavrel-bundle");
        error = platform::create_private_folder(work_);
        if (!platform::is_already_exists(error)) break;
    }
    if (error) throw CommandError(cannot_write(work_, error));
}

BundleFolder::~BundleFolder() { platform::remove_tree(work_); }

fs::path BundleFolder::draft(std::string_view name) const { return work_ / fs::path(std::u8string(name.begin(), name.end())); }

void BundleFolder::publish(std::string_view name) const {
    const fs::path target = folder_ / fs::path(std::u8string(name.begin(), name.end()));
    if (auto error = platform::replace_by_rename(draft(name), target)) throw CommandError(cannot_write(target, error));
}

void BundleFolder::publish_text(std::string_view name, std::string_view text) const {
    if (auto error = platform::create_new_file(draft(name), text, false))
        throw CommandError(cannot_write(folder_ / fs::path(std::u8string(name.begin(), name.end())), error));
    publish(name);
}

}  // namespace krl
