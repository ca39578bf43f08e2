// What `krl export`, `apply` and `bundle` do, as operations of the core: the front end only
// passes options in and prints what these report. Each runs on one blocking worker of the
// dispatcher, so that closing the program (or an interrupt of krl) cancels its downloads,
// lets a plug-in being placed finish, and clears up.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "manager/studio/studio.hpp"

namespace krl {

// A text for the user that does not stop the operation (a release listed without sha256, a
// manifest written for another server).
using StudioWarning = std::function<void(const std::string& text)>;

// A product's download or install progress: bytes so far and the expected total.
using StudioProgress = std::function<void(const std::string& product, std::uint64_t done, std::uint64_t total)>;

// The manifest of the plug-ins installed here, as manifest_text writes it, for the server
// the session uses; with `file` it is also written there (write_file_in_place). Products the
// catalogue no longer offers in the installed version are listed without sha256, each with
// a warning. Throws CommandError: the texts of `products` ("sign in first", the server's),
// and write_file_in_place's. Blocking: runs on a worker; `warn` is called on it.
std::string export_manifest(const std::optional<std::filesystem::path>& file, const StudioWarning& warn);

struct ApplyOptions {
    std::filesystem::path manifest;
    std::optional<std::filesystem::path> from;  // a bundle folder: no network request at all
    bool dry_run = false;
    bool remove_others = false;
};

// One step of an apply as it ended: in a dry run only the step (ok, no notes); in a real run
// the notes of the command that carried it out, or its error text.
struct StepOutcome {
    PlanStep step;
    bool ok = true;
    std::vector<std::string> notes;
    std::string error;
};

struct ApplySummary {
    std::size_t steps = 0;
    std::vector<std::string> failed;  // the ids of the steps that failed, in order
    // Whether a step changes files: in a dry run a change is pending, in a real run one was
    // made (a failed step made none).
    bool changed = false;
};

// Makes this computer match the manifest: the plan (plan_apply), then with `from` every file
// of the folder checked against its SHA256SUMS and the manifest before the first is installed
// (else the catalogue read, when something is to be installed), then each step in order,
// reported as it ends. A failed step does not stop the others. Between steps the operation
// stops with kClosingText once the program is closing. Throws CommandError for what fails
// the whole apply: read_studio_file's and read_manifest's texts, SHA256SUMS that cannot be
// read, the catalogue's texts. Runs on a worker; `on_step` and `progress` are called on it.
ApplySummary apply_manifest(const ApplyOptions& options, const std::function<void(const StepOutcome&)>& on_step,
                            const StudioProgress& progress, const StudioWarning& warn);

struct BundleSummary {
    std::vector<std::string> files;     // the archives published, in the manifest's order
    std::vector<std::string> failures;  // one text per release missing from the folder
};

// Fills `folder` (a BundleFolder) for apply --from: each listed release downloaded into the
// folder's work folder, checked, and renamed to bundle_file_name once its SHA-256 is the
// listed one (`on_file` then hears its name), then the manifest's copy and SHA256SUMS,
// listing the files of this run. An archive already published under its name is replaced
// only by a whole, checked one, so an interrupted run leaves the folder as good as it was.
// Development links are left out. Throws CommandError: read_studio_file's and
// read_manifest's texts, BundleFolder's, the catalogue's, and kCancelledText when the program
// closes (nothing half-written is left under a published name). Runs on a worker.
BundleSummary fill_bundle(const std::filesystem::path& manifest, const std::filesystem::path& folder,
                          const std::function<void(const std::string& name)>& on_file, const StudioProgress& progress);

}  // namespace krl
