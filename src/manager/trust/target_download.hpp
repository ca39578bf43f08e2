// A target file fetched by its signed entry and kept in a folder: what a general TUF
// client does with a target, for the hidden `krl tuf-client` (the conformance suite's
// client interface). The program's own downloads check releases with catalogue_trust.hpp.
#pragma once
#include <filesystem>
#include <string>

#include "manager/trust/metadata.hpp"

namespace krl::trust {

// The name a target is kept under in a folder: its path with every byte outside
// [A-Za-z0-9._~-] written as %XX, so that "a/b" and "a%2Fb" never meet and no name climbs
// out of the folder. Pure; any thread.
std::string target_file_name(std::string_view path);

// Takes `path` from `targets`, and keeps its bytes in `folder` under target_file_name:
// when a file there already has the signed length and hashes nothing is fetched; else it
// is fetched from `base_url` + "/" + the path (its last part prefixed with the SHA-256 and
// "." when `consistent`), read up to the signed length at most, checked, and written under
// a temporary name then renamed. Throws TrustError(invalid) when the targets do not list
// the path or the bytes differ, TrustError(unavailable) when it cannot be fetched, and
// CommandError when the folder cannot be written. The calling thread blocks.
std::filesystem::path download_target(const Targets& targets, bool consistent, const std::string& path,
                                      const std::string& base_url, const std::filesystem::path& folder);

}  // namespace krl::trust
