// Taking a bundle off a plug-in folder so that no host ever finds half of it there.
#pragma once
#include <filesystem>

namespace krl {

// Removes a bundle (a link as a link): directly when its folder is writable, by renaming it
// to its removing name (bundle_step_path) in one step and then deleting that, failing with
// "cannot remove <bundle>: <error>" when the rename or the deleting fails (what could not be
// deleted stays under the removing name, off the bundle's name, for the next removal of this
// process or the next run after it); otherwise with administrator rights. Nothing at the
// name is success. Any thread.
void remove_bundle(const std::filesystem::path& bundle);

// remove_bundle's way for a folder the account may write, never asking for administrator
// rights: the same renaming, deleting and texts (a folder it may not write fails with the
// system's error). Any thread.
void remove_bundle_directly(const std::filesystem::path& bundle);

}  // namespace krl
