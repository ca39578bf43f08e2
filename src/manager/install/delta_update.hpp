// An update of an installed plug-in that fetches only the files that changed: the release's
// signed file list is compared with the installed bundle, the zip entries that differ are
// fetched by byte ranges (the archive's central directory gives where each lies), and the
// new release is put together in the install's private work folder from the installed files
// that are still right and the fetched ones, every file checked against its listed digest.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "manager/base/release.hpp"
#include "manager/network/download.hpp"

namespace krl {

// What an update by parts cost, for the benchmark and the tests.
struct DeltaCounts {
    std::uint64_t fetched_bytes = 0;   // body bytes received: the list, the directory, the entries
    std::uint64_t fetched_files = 0;   // entries fetched from the server
    std::uint64_t kept_files = 0;      // installed files that were still right
    std::uint64_t written_bytes = 0;   // bytes written into the stage
};

// Builds in `stage` (a new folder this makes, inside the install's private work folder) the
// release as the whole archive would unpack: every listed file, with the modes the unpacker
// gives (0755 when the entry's owner may run it, else 0644; folders 0755). The installed
// bundle `installed` (a plain folder named as the archive's top folder) gives the files whose
// content has the listed size and SHA-256, read once into the stage as they are hashed; every
// other file's entry is fetched from `release.url` by byte ranges and checked the same way.
// True when the stage holds it all. False, with `stage` removed, whenever anything does not
// fit: no trusted root, the signed catalogue lists no file list for the release or the list
// is not the signed one, the server answers no ranges, the directory is not one this reads
// (zip64, encryption, links, an entry the list does not name or a listed file it lacks), or a
// fetched file differs from the list; the caller then downloads the whole archive. Also false
// when the entries to fetch would come to most of the archive, or one of them passes 64 MiB
// (the parts are held in memory; the whole download streams to the disk). `progress` hears the fetched
// bytes against those to fetch. Throws only the cancel texts (cancel.hpp). The install's
// worker thread calls it.
bool build_stage_from_changes(const std::string& product, const Release& release,
                              const std::filesystem::path& installed, const std::filesystem::path& stage,
                              const DownloadProgress& progress, DeltaCounts* counts = nullptr);

}  // namespace krl
