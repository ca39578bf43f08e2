// The sample catalogue: the plug-ins and manager releases that the server publishes,
// with every release file built at start so that checksums and sizes are exact.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "manager/trust/release_signature.hpp"

namespace krl::devserver {

// One file the server hands out under /files/: held in memory, or read from disk as it
// is sent when it is large.
struct ReleaseFile {
    std::string content_type;
    std::string bytes;                   // when in memory
    std::filesystem::path disk_file;     // when on disk
    std::uint64_t size = 0;
    std::string sha256;
};

// One release for one platform, as the answers list it.
struct PublishedRelease {
    std::string version;
    std::string platform;
    std::string notes;
    std::int64_t created = 0;
    std::string path;       // the file's path on this server, beginning "/files/"
    std::string signature;  // manager releases only
    std::string files_path; // the path of its list of files (plug-ins), or empty for none
};

struct Plugin {
    std::string id, name, description, category;
    std::vector<PublishedRelease> releases;  // newest first, as the catalogue file lists them
};

struct CatalogueOptions {
    UpdateKey signing_key{};               // private half of the key manager releases are signed with
    std::uint64_t big_release_mb = 0;      // 0: no "big-test" plug-in
    std::filesystem::path big_release_dir; // where its archive is written (and reused)
    // When set, the manager's releases are the real ones in this folder, as
    // scripts/release.sh makes them ("releases.json" and the files it names), in place of
    // the stand-ins of the catalogue document.
    std::filesystem::path app_releases_dir;
    // When not 0, a plug-in "many-files" in two versions (1.0.0 and 1.1.0) whose bundles hold
    // this many files of many_file_bytes each, and differ in 3 of them (the version files
    // and one resource).
    std::uint64_t many_files = 0;
    std::uint64_t many_file_bytes = 4096;
    // The newest "many-files" archive is served with its changing resource's bytes made up
    // differently, while the catalogue, the signed targets and its file list name the true
    // archive: a server that lies about a release.
    bool many_files_lie = false;
    // With many_files_lie, its file list is served as made from the altered archive too,
    // while the signed targets name the true list.
    bool many_files_lie_list = false;
    // False: no release has a list of its files, as a server from before the lists.
    bool file_lists = true;
};

class Catalogue {
public:
    // Reads the catalogue document and builds every file. Throws std::runtime_error with a
    // message that says what is wrong with the document.
    Catalogue(const nlohmann::json& document, const CatalogueOptions& options);

    // The answers, with file addresses under `base_url` (such as "http://127.0.0.1:8787").
    nlohmann::json products_answer(const std::string& base_url) const;
    nlohmann::json app_answer(const std::string& base_url) const;

    // The file served at a path, or nothing.
    const ReleaseFile* file(const std::string& path) const;

    const std::vector<Plugin>& plugins() const { return plugins_; }
    const std::vector<PublishedRelease>& app_releases() const { return app_; }

private:
    nlohmann::json release_json(const PublishedRelease& release, const std::string& base_url, bool signed_release) const;
    void add_file(const std::string& path, ReleaseFile file);
    void add_big_plugin(const CatalogueOptions& options);
    void add_many_files_plugin(const CatalogueOptions& options);
    // Publishes the list of files of a plug-in release's archive beside it.
    void add_file_list(PublishedRelease& release, std::string_view zip_bytes);
    void add_app_releases_folder(const std::filesystem::path& folder);

    std::vector<Plugin> plugins_;
    std::vector<PublishedRelease> app_;
    std::map<std::string, std::shared_ptr<const ReleaseFile>> files_;
    bool file_lists_ = true;
};

// Reads a JSON file; throws std::runtime_error naming the file when it cannot.
nlohmann::json read_json_file(const std::filesystem::path& file);

// The stand-in installer of a manager release for a platform.
std::string stand_in_installer(const std::string& version, const std::string& platform);

}  // namespace krl::devserver
