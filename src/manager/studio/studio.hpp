// A studio's plug-ins in one file: the manifest, and the plan that makes a computer match it.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/install/plugin_folders.hpp"

namespace krl {

// One product of a manifest: a version with the published file's SHA-256 (nothing when the
// catalogue no longer offered it at export), or a development link, which apply leaves alone.
struct ManifestProduct {
    std::string id;
    bool development = false;
    std::string version;
    std::optional<std::string> sha256;
    bool operator==(const ManifestProduct&) const = default;
};

struct Manifest {
    std::string server;
    std::vector<ManifestProduct> products;
    bool operator==(const Manifest&) const = default;
};

// The manifest as JSON text, two spaces of indent, a line feed at the end:
// {"server":…,"products":[{"id":…,"version":…,"sha256":…} or {"id":…,"development":true}]}.
std::string manifest_text(const Manifest& manifest);

// Reads a manifest. Throws CommandError("the manifest is not readable: <why>") when the
// text is not JSON, `server` is not a text, `products` not a list, an entry names no plain
// id, names an id twice, or gives neither `"development": true` nor a `version` text with a
// `sha256` of 64 hexadecimal digits or null.
Manifest read_manifest(std::string_view text);

// The version installed, in the format installs place (install_format: VST3), of every
// product this computer holds in the vendor's folder of that format, and of each of `ids`
// wherever it lies ("dev" for a development link); products without a readable version are
// absent. `place` chooses the folder: all_accounts the shared
// folders (and the older layout), this_account the account's own folder alone.
std::map<std::string, std::string> installed_versions(const std::vector<std::string>& ids,
                                                      PluginPlace place = PluginPlace::all_accounts);

enum class StepKind { install, update, roll_back, keep, remove, leave_development };

// One product's step: `from` the installed version (empty for install), `to` the listed one
// (empty for remove).
struct PlanStep {
    StepKind kind;
    std::string id;
    std::string from;
    std::string to;
    bool operator==(const PlanStep&) const = default;
};

// What makes a computer with `installed` (installed_versions) match the manifest, one
// step per product, the manifest's products first in its order, then the removals in id
// order (only with `remove_others`). A development link, installed or listed, is never
// changed. Both the dry run and the real run take their steps from here.
std::vector<PlanStep> plan_apply(const Manifest& manifest, const std::map<std::string, std::string>& installed,
                                 bool remove_others);

// The step as one line: "install ID VERSION", "update ID FROM -> TO", "roll back ID FROM ->
// TO", "remove ID VERSION", "keep ID VERSION", "leave ID development link".
std::string plan_line(const PlanStep& step);

// The step's action word as JSON results give it: install, update, roll-back, remove,
// keep, leave.
std::string_view step_action(StepKind kind);

// True when the step changes files.
bool step_changes(StepKind kind);

// The file name a bundle folder gives the product's release: "<id>-<version>.zip"; throws
// CommandError when the version cannot be part of a file name.
std::string bundle_file_name(const ManifestProduct& product);

// A SHA256SUMS file as sha256sum writes it: "<64 hex digits>  <name>" lines.
std::string sums_text(const std::vector<std::pair<std::string, std::string>>& digest_and_name);

// Reads a SHA256SUMS file: file name to digest (lower case). Lines that do not have the form
// (and names marked binary with "*") are read as sha256sum reads them; a malformed line
// throws CommandError("SHA256SUMS is not readable: line N").
std::map<std::string, std::string> read_sums(std::string_view text);

}  // namespace krl
