/*
 * Builds everything the server can hand out from a JSON description, and answers with the JSON
 * that lists it. The constructor checks the description, makes or reads each release's bytes, and
 * registers them in `files_` under the path they are served at. A published release keeps only
 * that path: its size and digest are looked up through `file()` when an answer is made, so a
 * release must have its file registered before it can be listed. The member functions that serve
 * requests are const and only read what the constructor left behind.
 */
#include "sample_catalogue.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "bundle_archive.hpp"
#include "manager/trust/file_list.hpp"

namespace krl::devserver {
namespace {

using nlohmann::json;

// Ids, versions and platforms become parts of file paths and addresses, so they are
// held to plain characters.
const std::regex kIdPattern("[a-z0-9][a-z0-9_-]*");
// Dots are allowed but not as the first character. "1..2" still matches this pattern, which is why
// `require_pattern` looks for ".." separately.
const std::regex kVersionPattern("[0-9A-Za-z][0-9A-Za-z.+_-]*");
const std::regex kPlatformPattern("[a-z0-9][a-z0-9_-]*");
// A release file's address inside its folder: plain names separated by slashes.
const std::regex kRelativePathPattern("[A-Za-z0-9_-][A-Za-z0-9._-]*(/[A-Za-z0-9_-][A-Za-z0-9._-]*)*");

// Plug-ins are served under /files/<id>/, the manager under /files/app/.
constexpr const char* kAppFolder = "app";

// Returns the exception instead of throwing it, so that each call site says `throw` and visibly
// ends there.
std::runtime_error bad(const std::string& where, const std::string& what) {
    return std::runtime_error(where + ": " + what);
}

// Only an absent member can be optional. One that is present with another type, null included,
// throws even when `required` is false. A required member may still be the empty text, which is
// left to the caller's pattern or digest check.
std::string text_member(const json& object, const char* name, const std::string& where, bool required) {
    auto it = object.find(name);
    if (it == object.end()) {
        if (required) throw bad(where, std::string("\"") + name + "\" is missing");
        return {};
    }
    if (!it->is_string()) throw bad(where, std::string("\"") + name + "\" must be a text");
    return it->get<std::string>();
}

// The whole value has to match, and every pattern here needs at least one character, so an empty
// text is refused too. The ".." test covers what the patterns let through, such as "1..2" as a
// version or "a/b..c" as a relative path.
void require_pattern(const std::string& value, const std::regex& pattern, const std::string& where, const char* what) {
    if (!std::regex_match(value, pattern) || value.find("..") != std::string::npos)
        throw bad(where, std::string(what) + " \"" + value + "\" holds characters that cannot go into an address");
}

// The checked form of one list element. The constructor fans it out into one published release per
// platform, all sharing the version, notes and time; an empty platform list is accepted and
// publishes nothing.
struct ReleaseEntry {
    std::string version, notes;
    std::int64_t created = 0;
    std::vector<std::string> platforms;
};

// One element of a "releases" (or "app") list: a version published for several platforms.
ReleaseEntry read_release(const json& element, const std::string& where) {
    if (!element.is_object()) throw bad(where, "a release must be an object");
    ReleaseEntry entry;
    entry.version = text_member(element, "version", where, true);
    require_pattern(entry.version, kVersionPattern, where, "the version");
    entry.notes = text_member(element, "notes", where, false);
    auto created = element.find("created");
    if (created != element.end()) {
        // 1765000000.0 is refused as well: the JSON library keeps a number written with a fraction
        // as a floating-point one.
        if (!created->is_number_integer()) throw bad(where, "\"created\" must be a whole number of seconds");
        entry.created = created->get<std::int64_t>();
    }
    auto platforms = element.find("platforms");
    if (platforms == element.end() || !platforms->is_array())
        throw bad(where, "\"platforms\" must be a list of platform names");
    std::set<std::string> seen;
    for (const auto& p : *platforms) {
        if (!p.is_string()) throw bad(where, "a platform must be a text");
        std::string name = p.get<std::string>();
        require_pattern(name, kPlatformPattern, where, "the platform");
        // Two equal names would give two releases one path. `add_file` would refuse that later,
        // but here the message can name the platform.
        if (!seen.insert(name).second) throw bad(where, "the platform \"" + name + "\" is listed twice");
        entry.platforms.push_back(name);
    }
    return entry;
}

// Returns a reference into `object`, so the caller must keep that object alive while it iterates.
// The static empty array gives an absent member something lasting to refer to.
const json& list_member(const json& object, const char* name, const std::string& where) {
    static const json empty = json::array();
    auto it = object.find(name);
    if (it == object.end()) return empty;
    if (!it->is_array()) throw bad(where, std::string("\"") + name + "\" must be a list");
    return *it;
}

// The extension only shapes the address; a platform unknown here is still published, with ".bin".
std::string installer_extension(const std::string& platform) {
    if (platform == "linux") return ".sh";
    if (platform == "windows") return ".exe";
    if (platform == "macos") return ".dmg";
    return ".bin";
}

}  // namespace

// Only Linux gets something that can be run; every other platform gets one line of text. The
// result depends on nothing but the two arguments, so its digest is the same at each start.
std::string stand_in_installer(const std::string& version, const std::string& platform) {
    if (platform != "linux")
        return "Kavrel Plugins Manager " + version + " setup for " + platform +
               ": a placeholder from the development server\n";
    // The version lands inside a shell comment, so it must not hold a line break;
    // `kVersionPattern` sees to that for releases read from the catalogue. The script empties the
    // log before its loop, so a run without arguments leaves an empty file rather than an older
    // run's lines.
    return "#!/bin/sh\n"
           "# Stand-in installer of Kavrel Plugins Manager " + version + ", served by the development server.\n"
           "# It installs nothing: it writes its arguments, one a line, into the file that\n"
           "# KRL_FAKE_INSTALLER_LOG names (when set) and succeeds.\n"
           "if [ -n \"${KRL_FAKE_INSTALLER_LOG:-}\" ]; then\n"
           "  : > \"$KRL_FAKE_INSTALLER_LOG\" || exit 1\n"
           "  for argument in \"$@\"; do\n"
           "    printf '%s\\n' \"$argument\" >> \"$KRL_FAKE_INSTALLER_LOG\" || exit 1\n"
           "  done\n"
           "fi\n"
           "exit 0\n";
}

// Parsing runs with exceptions off and marks a failure as a discarded value, which is turned into
// an error that names the file. An empty file counts as invalid JSON.
nlohmann::json read_json_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::stringstream text;
    text << in.rdbuf();
    json document = json::parse(text.str(), nullptr, false);
    if (document.is_discarded()) throw std::runtime_error(file.string() + " is not valid JSON");
    return document;
}

// The first bad entry throws, so a catalogue either exists complete or not at all. Plug-ins come
// first, then the generated test products, then the manager's own releases.
Catalogue::Catalogue(const nlohmann::json& document, const CatalogueOptions& options) {
    if (!document.is_object()) throw std::runtime_error("the catalogue must be a JSON object");
    // `add_file_list` reads this flag, so it has to be set before the first product is handled.
    file_lists_ = options.file_lists;

    // Kept beyond the loop, because the generated products below must not reuse an id from the
    // document.
    std::set<std::string> ids;
    const json& products = list_member(document, "products", "the catalogue");
    for (size_t i = 0; i < products.size(); ++i) {
        const json& p = products[i];
        // Errors name the product by its position, counted from 1, until its id has been read.
        std::string where = "product " + std::to_string(i + 1);
        if (!p.is_object()) throw bad(where, "a product must be an object");
        Plugin plugin;
        plugin.id = text_member(p, "id", where, true);
        where = "product \"" + plugin.id + "\"";
        require_pattern(plugin.id, kIdPattern, where, "the id");
        // Such a plug-in's files would share the /files/app/ folder with the manager's installers.
        if (plugin.id == kAppFolder) throw bad(where, "the id \"app\" is taken by the manager's own releases");
        if (!ids.insert(plugin.id).second) throw bad(where, "the id is used twice");
        plugin.name = text_member(p, "name", where, false);
        if (plugin.name.empty()) plugin.name = plugin.id;
        plugin.description = text_member(p, "description", where, false);
        plugin.category = text_member(p, "category", where, false);
        for (const auto& element : list_member(p, "releases", where)) {
            ReleaseEntry entry = read_release(element, where);
            for (const auto& platform : entry.platforms) {
                // For id "reverb", version "1.2.0" and platform "linux" the path is
                // /files/reverb/1.2.0/linux.zip.
                PublishedRelease release{entry.version, platform, entry.notes, entry.created,
                                         "/files/" + plugin.id + "/" + entry.version + "/" + platform + ".zip", "", ""};
                std::string bytes = bundle_zip({plugin.id, plugin.name, entry.version, platform, entry.created});
                // Has to run before the bytes are moved into the file entry below.
                add_file_list(release, bytes);
                ReleaseFile file{"application/zip", std::move(bytes), {}, 0, {}};
                // The file is registered first: the next statement moves `release`, and its path
                // with it.
                add_file(release.path, std::move(file));
                plugin.releases.push_back(std::move(release));
            }
        }
        plugins_.push_back(std::move(plugin));
    }
    // The id is reserved only while this option is on; otherwise a document may use "many-files"
    // itself.
    if (options.many_files > 0) {
        if (ids.count("many-files")) throw std::runtime_error("the catalogue already has a product \"many-files\"");
        add_many_files_plugin(options);
    }
    if (options.big_release_mb > 0) {
        if (ids.count("big-test")) throw std::runtime_error("the catalogue already has a product \"big-test\"");
        add_big_plugin(options);
    }

    // The folder replaces the document's "app" list, which is then not even read, so mistakes in
    // it go unreported. The early return is why this stands after all the plug-ins.
    if (!options.app_releases_dir.empty()) {
        add_app_releases_folder(options.app_releases_dir);
        return;
    }
    for (const auto& element : list_member(document, "app", "the catalogue")) {
        ReleaseEntry entry = read_release(element, "the manager's releases");
        for (const auto& platform : entry.platforms) {
            PublishedRelease release{entry.version, platform, entry.notes, entry.created,
                                     std::string("/files/") + kAppFolder + "/" + entry.version + "/" + platform +
                                         installer_extension(platform),
                                     "", ""};
            std::string bytes = stand_in_installer(entry.version, platform);
            // The signed message includes the digest of the bytes to be served, so it is taken
            // here, before they are moved away.
            std::string sha = sha256_hex(bytes);
            release.signature = sign_update(options.signing_key, update_message(update_label(), entry.version, platform, sha));
            add_file(release.path, ReleaseFile{platform == "linux" ? "text/x-shellscript" : "application/octet-stream",
                                               std::move(bytes), {}, 0, {}});
            app_.push_back(std::move(release));
        }
    }
}

// Publishes installers that already exist, as described by the folder's releases.json. Unlike the
// catalogue's own lists, each record here covers a single platform and brings its own signature,
// which is passed on as given, or left empty when absent. Each file is read whole into memory and
// must agree with its record in size and digest.
void Catalogue::add_app_releases_folder(const std::filesystem::path& folder) {
    const auto index = folder / "releases.json";
    const json document = read_json_file(index);
    const std::string where = index.string();
    if (!document.is_object()) throw bad(where, "must be a JSON object");
    for (const auto& element : list_member(document, "releases", where)) {
        if (!element.is_object()) throw bad(where, "a release must be an object");
        PublishedRelease release;
        release.version = text_member(element, "version", where, true);
        require_pattern(release.version, kVersionPattern, where, "the version");
        release.platform = text_member(element, "platform", where, true);
        require_pattern(release.platform, kPlatformPattern, where, "the platform");
        const std::string url = text_member(element, "url", where, true);
        // The address is joined to `folder` below, so it has to stay inside it. "1.2.0/setup.run"
        // passes; "/setup.run" and "../setup.run" do not, since no part may be empty or begin with
        // a dot.
        require_pattern(url, kRelativePathPattern, where, "the file address");
        release.notes = text_member(element, "notes", where, false);
        release.signature = text_member(element, "signature", where, false);
        if (auto created = element.find("created"); created != element.end()) {
            if (!created->is_number_integer()) throw bad(where, "\"created\" must be a whole number of seconds");
            release.created = created->get<std::int64_t>();
        }
        const std::string what = release.version + " for " + release.platform;

        // The file is served as it lies on the disk; a record that does not describe it
        // would only fail later in the client, so it is refused here.
        std::ifstream in(folder / url, std::ios::binary);
        if (!in) throw bad(where, what + ": cannot read " + (folder / url).string());
        std::stringstream bytes;
        bytes << in.rdbuf();
        ReleaseFile file{release.platform == "linux" ? "application/x-executable" : "application/octet-stream",
                         bytes.str(), {}, 0, {}};
        std::string sha = text_member(element, "sha256", where, true);
        // Digests that differ only in the case of their letters count as equal. The parameter is
        // `unsigned char` because `tolower` is undefined for negative values.
        std::transform(sha.begin(), sha.end(), sha.begin(), [](unsigned char c) { return std::tolower(c); });
        auto size = element.find("size");
        // A negative or fractional size is refused along with a wrong one. Comparing sizes before
        // hashing gives a truncated file the clearer message.
        if (size == element.end() || !size->is_number_unsigned() || size->get<std::uint64_t>() != file.bytes.size())
            throw bad(where, what + ": \"size\" is not the size of " + url);
        if (sha256_hex(file.bytes) != sha) throw bad(where, what + ": \"sha256\" is not the SHA-256 of " + url);

        // Two records that name the same file get the same path, and `add_file` refuses the
        // second.
        release.path = std::string("/files/") + kAppFolder + "/" + url;
        add_file(release.path, std::move(file));
        app_.push_back(std::move(release));
    }
}

// Fills in size and digest from the bytes, so callers with in-memory content pass 0 and an empty
// text. An entry backed by a disk file keeps the values it came with.
void Catalogue::add_file(const std::string& path, ReleaseFile file) {
    if (file.disk_file.empty()) {
        file.size = file.bytes.size();
        file.sha256 = sha256_hex(file.bytes);
    }
    // `emplace` leaves an existing entry untouched and reports it, so a repeated path is an error
    // and never a silent replacement.
    if (!files_.emplace(path, std::make_shared<const ReleaseFile>(std::move(file))).second)
        throw std::runtime_error("two releases would be served at " + path + " (a version listed twice?)");
}

// Registers a second file beside the archive and notes its path in `release`. With lists switched
// off `files_path` stays empty, which `add_many_files_plugin` tests for.
void Catalogue::add_file_list(PublishedRelease& release, std::string_view zip_bytes) {
    if (!file_lists_) return;
    const std::string zip = release.path;
    // Cuts the four characters of ".zip", so the path must end in them: ".../1.2.0/linux.zip"
    // becomes ".../1.2.0/linux.files.json".
    release.files_path = zip.substr(0, zip.size() - 4) + ".files.json";
    add_file(release.files_path, ReleaseFile{"application/json", file_list_of_zip(zip_bytes), {}, 0, {}});
}

// Publishes two versions of one bundle, newest first, so that a client can update from 1.0.0 to
// 1.1.0. When asked to lie, 1.1.0 is announced with the size and digest of the true archive while
// altered bytes are served.
void Catalogue::add_many_files_plugin(const CatalogueOptions& options) {
    const std::string id = "many-files";
    Plugin plugin{id, "Many Files", "A bundle of " + std::to_string(options.many_files) + " files, for updates",
                  "Utilities", {}};
    for (const std::string version : {"1.1.0", "1.0.0"}) {
        const std::int64_t created = version == "1.1.0" ? 1766000000 : 1765000000;
        PublishedRelease release{version, "linux", "Many files " + version, created,
                                 "/files/" + id + "/" + version + "/linux.zip", "", ""};
        const BundleInfo bundle{id, plugin.name, version, "linux", created};
        std::string bytes = many_files_zip(bundle, options.many_files, options.many_file_bytes);
        add_file_list(release, bytes);
        ReleaseFile file{"application/zip", std::move(bytes), {}, 0, {}};
        if (options.many_files_lie && version == "1.1.0") {
            // Served in place of the true bytes, which the catalogue still describes.
            file.size = file.bytes.size();
            // Taken while `bytes` still holds the true archive; the next statement replaces it.
            file.sha256 = sha256_hex(file.bytes);
            file.bytes = many_files_zip(bundle, options.many_files, options.many_file_bytes, true);
            // `send_file` copies out of `bytes` up to the recorded `size`, so a shorter
            // replacement would be read past its end.
            if (file.bytes.size() != file.size) throw std::runtime_error("the altered archive has another size");
            if (options.many_files_lie_list && !release.files_path.empty()) {
                // Stored entries are const, so the list is copied, changed and put back under the
                // same path. The copy keeps the size and digest of the true list.
                ReleaseFile list = *files_.at(release.files_path);
                list.bytes = file_list_of_zip(file.bytes);  // the same length: digests are fixed-size
                files_[release.files_path] = std::make_shared<const ReleaseFile>(std::move(list));
            }
            // Goes around `add_file`, which would recompute the digest from the altered bytes and
            // so undo the mismatch.
            if (!files_.emplace(release.path, std::make_shared<const ReleaseFile>(std::move(file))).second)
                throw std::runtime_error("two releases at " + release.path);
        } else {
            add_file(release.path, std::move(file));
        }
        // Moved last, because both branches above still need the release's path.
        plugin.releases.push_back(std::move(release));
    }
    plugins_.push_back(std::move(plugin));
}

// Publishes an archive that stays on disk and is read in blocks by `send_file`, so its size costs
// no memory. No file list is made for it.
void Catalogue::add_big_plugin(const CatalogueOptions& options) {
    const std::string id = "big-test", version = "1.0.0";
    const std::int64_t created = 1765000000;
    // The option counts MiB: 512 gives a payload of 536870912 bytes. The finished archive's own
    // size comes from the digest record.
    const std::uint64_t payload = options.big_release_mb * 1024 * 1024;
    Plugin plugin{id, "Big Test", "A large download for benchmarks (" + std::to_string(options.big_release_mb) + " MiB)",
                  "Utilities", {}};

    // The archive is written once per size and kept beside a note of its digest, so a
    // server restarted on the same data folder starts at once.
    const auto zip = options.big_release_dir / (id + "-" + std::to_string(options.big_release_mb) + "mb.zip");
    const auto note = std::filesystem::path(zip.string() + ".digest");
    FileDigest digest;
    bool reused = false;
    std::error_code ec;
    // The archive is reused only when the note holds a 64-character digest and the very size the
    // archive has now. The contents are not hashed again, so deleting the note is the way to force
    // a rebuild.
    if (std::filesystem::exists(note, ec)) {
        json recorded = json::parse(std::ifstream(note), nullptr, false);
        // A missing archive sets `ec`, which rules out reuse even though the note exists.
        auto size = std::filesystem::file_size(zip, ec);
        if (!ec && recorded.is_object() && recorded.value("size", std::uint64_t{0}) == size &&
            recorded.value("sha256", std::string()).size() == 64) {
            digest = {recorded["sha256"].get<std::string>(), size};
            reused = true;
        }
    }
    if (!reused) {
        // The old note goes before the archive is rewritten and the new one is written only
        // afterwards. A run interrupted in between leaves no note, and the next start builds the
        // archive again.
        std::filesystem::remove(note, ec);
        // One archive serves both platforms: only its size matters to the tests that use it.
        digest = write_big_bundle_zip({id, plugin.name, version, "linux", created}, payload, zip);
        std::ofstream(note) << json{{"sha256", digest.sha256}, {"size", digest.size}}.dump() << "\n";
    }
    // Size and digest are supplied here because `bytes` is empty. Both paths share this one entry,
    // which is why it goes straight into `files_` and not through `add_file`.
    auto file = std::make_shared<const ReleaseFile>(ReleaseFile{"application/zip", {}, zip, digest.size, digest.sha256});
    for (const std::string platform : {"linux", "windows"}) {
        PublishedRelease release{version, platform, "One large archive for download tests", created,
                                 "/files/" + id + "/" + version + "/" + platform + ".zip", "", ""};
        if (!files_.emplace(release.path, file).second) throw std::runtime_error("two releases at " + release.path);
        plugin.releases.push_back(std::move(release));
    }
    plugins_.push_back(std::move(plugin));
}

// The pointer belongs to the catalogue. `send_file` keeps a reference to the entry while a body is
// going out, so the catalogue must outlive every transfer. An unknown path gives null, which the
// route answers with 404.
const ReleaseFile* Catalogue::file(const std::string& path) const {
    auto it = files_.find(path);
    return it == files_.end() ? nullptr : it->second.get();
}

// Size and digest come from the registered file, so they are what the entry records, even where
// altered bytes are served. `served` is used unchecked, relying on the constructor having
// registered every listed release. Paths begin with a slash, so `base_url` should not end in one.
nlohmann::json Catalogue::release_json(const PublishedRelease& release, const std::string& base_url,
                                       bool signed_release) const {
    const ReleaseFile* served = file(release.path);
    json out = {{"version", release.version}, {"platform", release.platform}, {"url", base_url + release.path},
                {"sha256", served->sha256},   {"size", served->size},         {"notes", release.notes},
                {"created", release.created}};
    if (signed_release) out["signature"] = release.signature;
    return out;
}

// Lists products in document order, with the generated ones last. The text comes out the same for
// the same `base_url`, which keeps the ETag made from it in `answer_revalidated` stable between
// requests.
nlohmann::json Catalogue::products_answer(const std::string& base_url) const {
    // Started as an array explicitly: a default-made value would be written as null when there are
    // no products.
    json products = json::array();
    for (const auto& plugin : plugins_) {
        json releases = json::array();
        for (const auto& release : plugin.releases) releases.push_back(release_json(release, base_url, false));
        products.push_back({{"id", plugin.id},
                            {"name", plugin.name},
                            {"description", plugin.description},
                            {"category", plugin.category},
                            {"releases", std::move(releases)}});
    }
    return {{"products", std::move(products)}};
}

// The route for this asks for no session, and only these releases carry their signature.
nlohmann::json Catalogue::app_answer(const std::string& base_url) const {
    json releases = json::array();
    for (const auto& release : app_) releases.push_back(release_json(release, base_url, true));
    return {{"releases", std::move(releases)}};
}

}  // namespace krl::devserver
