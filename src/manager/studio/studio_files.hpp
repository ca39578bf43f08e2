// The files of a studio: manifests and bundle folders read within bounds, and every file
// written for the user made new and renamed into place, never written through a link.
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "manager/base/tunables.hpp"

namespace krl {

// The names a bundle folder gives its checksum list and its copy of the manifest.
inline constexpr std::string_view kSumsName = "SHA256SUMS";
inline constexpr std::string_view kManifestCopyName = "manifest.json";

// The most bytes a manifest or a SHA256SUMS may have: 16 MiB, thousands of times what a
// studio's list of plug-ins takes, so that a file that never ends is refused at once.
using tunables::kMaxStudioFileBytes;

// Reads a manifest or a SHA256SUMS: a regular file (a link to one is followed) of at most
// kMaxStudioFileBytes; a device, a fifo or a folder is refused before anything is read.
// Throws CommandError("cannot read <file>: <why>"). Any thread.
std::string read_studio_file(const std::filesystem::path& file);

// Writes `text` as the file at `path`: a new file made beside it under a temporary hidden
// name (exclusively, so nothing there is followed or overwritten), then renamed over the
// name, so that a link put at the name is replaced and never written through, and a reader
// sees the old file or the new one whole. Throws CommandError("cannot write <path>: <why>");
// the temporary file is then gone. Any thread.
void write_file_in_place(const std::filesystem::path& path, std::string_view text);

// A bundle folder while it is filled. The folder must be the account's own and closed to
// other accounts (is_own_unshared_folder), or missing, and is then made. Files are written
// in a private work folder inside it and published by one rename each, so that nothing
// under a published name is ever incomplete or unchecked and a good file is only replaced
// by a whole one. One thread at a time.
class BundleFolder {
public:
    // Throws CommandError: the system's text when the folder cannot be made, or
    // bundle_folder_refused_text.
    explicit BundleFolder(const std::filesystem::path& folder);
    // Removes the work folder with whatever is left in it.
    ~BundleFolder();
    BundleFolder(const BundleFolder&) = delete;
    BundleFolder& operator=(const BundleFolder&) = delete;

    // Where a file is written before it is published (in the work folder).
    std::filesystem::path draft(std::string_view name) const;
    // Renames the draft over `name` in the folder. Throws CommandError("cannot write
    // <folder>/<name>: <why>").
    void publish(std::string_view name) const;
    // Writes `text` as a draft and publishes it. Throws CommandError as publish does.
    void publish_text(std::string_view name, std::string_view text) const;

private:
    std::filesystem::path folder_;
    std::filesystem::path work_;
};

// The text with which a folder that is not the account's own, or that other accounts may
// change, is refused for a bundle. Any thread.
std::string bundle_folder_refused_text(const std::filesystem::path& folder);

}  // namespace krl
