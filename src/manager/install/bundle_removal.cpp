#include "manager/install/bundle_removal.hpp"

#include "manager/base/closing.hpp"
#include "manager/base/command_error.hpp"
#include "manager/elevation/elevation.hpp"
#include "manager/install/plugin_folders.hpp"
#include "manager/text/unicode_text.hpp"
#include "platform/platform.hpp"

namespace krl {

void remove_bundle(const std::filesystem::path& bundle) {
    const auto folder = bundle.parent_path();
    if (can_write(folder)) return remove_bundle_directly(bundle);
    remove_bundle_elevated(bundle);
}

void remove_bundle_directly(const std::filesystem::path& bundle) {
    const auto folder = bundle.parent_path();
    {
        const ExitHold removing;
        // Off its name in one step first: a host never finds a half-removed bundle there, and
        // a later run finishes the deleting when this one is killed.
        const auto leftover = bundle_step_path(bundle, BundleStep::removing);
        platform::remove_tree(leftover);  // what an earlier failure of this process left
        if (!platform::entry_exists(bundle)) return;
        const auto failed = [&](const std::error_code& error) {
            return CommandError("cannot remove " + path_text(bundle) + ": " + platform::os_error_text(error));
        };
        if (auto error = platform::rename_new(bundle, leftover)) throw failed(error);
        platform::flush_folder(folder);
        // A link is removed as a link; the walk never enters what it points to. A file the
        // system keeps (one a host holds open on Windows) fails the removal; the rest waits
        // under the removing name for the next removal or the next run.
        if (auto error = platform::remove_tree(leftover)) throw failed(error);
    }
}

}  // namespace krl
