// The per-file list of a plug-in release, taken only as the signed catalogue vouches for it:
// the targets that list the release's archive also list its file list, with the list's
// length and SHA-256, signed with the same key.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "manager/base/release.hpp"
#include "manager/trust/metadata.hpp"

namespace krl::trust {

// The target path of a plug-in release's file list: the archive's path with ".files.json"
// in place of ".zip" ("plugins/<id>/<version>/<platform>.files.json"). Pure; any thread.
std::string plugin_files_target(std::string_view product, const Release& release);

// Fetches the file list of `release` from `server`'s targets folder (its consistent name,
// "<sha256>.<platform>.files.json") and gives its bytes when `targets` list both the
// release's archive (same length and SHA-256 as `release`) and the list, and the bytes have
// the list's signed length and hashes. Nothing otherwise: not listed, not served, too large
// (kMaxFileListBytes), different bytes, or any failure of the network, so that the caller
// downloads the whole archive instead. Throws only the cancel texts (cancel.hpp). The
// install's worker thread calls it.
std::optional<std::string> fetch_signed_file_list(const Targets& targets, std::string_view server,
                                                  std::string_view product, const Release& release);

}  // namespace krl::trust
