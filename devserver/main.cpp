// krl-devserver: a local stand-in for the vendor's server, for development, demos and tests.
#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <malloc.h>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "accounts.hpp"
#include "manager/text/hex.hpp"
#include "manager/trust/release_signature.hpp"
#include "platform/platform.hpp"
#include "routes.hpp"
#include "signed_catalogue.hpp"
#include "sample_catalogue.hpp"

namespace {

using namespace krl::devserver;

struct Options {
    int port = 8787;
    std::string host = "127.0.0.1";
    std::string catalogue = KRL_DEVSERVER_DIR "/catalogue.json";
    std::string codes_file;
    std::string data_dir;
    std::string signing_key = KRL_DEVSERVER_DIR "/dev-update-key.private";
    std::string tuf_keys = KRL_DEVSERVER_DIR "/dev-tuf-keys.json";
    bool no_tuf = false;
    std::string write_root;
    std::uint64_t big_release_mb = 0;
    std::string app_releases_dir;
    int code_lifetime = 600;
    std::uint64_t cut_after = 0;
    BusyCatalogue busy;
    std::uint64_t rate_kib = 0;
    std::uint64_t many_files = 0;
    std::uint64_t many_file_bytes = 4096;
    bool many_files_lie = false;
    bool many_files_lie_list = false;
    bool no_file_lists = false;
    bool no_ranges = false;
};

std::mutex output_mutex;

void say(const std::string& line) {
    std::lock_guard lock(output_mutex);
    std::cout << line << std::endl;
}

int fail(const std::string& text, int status = 2) {
    std::cerr << "krl-devserver: " << text << std::endl;
    return status;
}

// Writes the code where scripts can pick it up: one line "EMAIL CODE" appended per code.
void record_code(const std::string& file, const std::string& email, const std::string& code) {
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::cerr << "krl-devserver: cannot write " << file << ": " << std::strerror(errno) << std::endl;
        return;
    }
    const std::string line = email + " " + code + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        std::cerr << "krl-devserver: cannot write " << file << ": " << std::strerror(errno) << std::endl;
    ::close(fd);
}

std::optional<krl::UpdateKey> read_key(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(200, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    return krl::update_key_from_text(text);
}

// A folder of its own under the temporary folder, for a large archive when no data folder is given.
std::filesystem::path new_temp_folder() {
    std::string pattern = (krl::platform::temp_dir() / "krl-devserver-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error(std::string("cannot make a temporary folder: ") + std::strerror(errno));
    return pattern;
}

int run(const Options& options) {
    if (options.host != "127.0.0.1")
        return fail("only 127.0.0.1 is served (asked for " + options.host + "): this server is for this computer alone");

    // Signals are taken by one thread that stops the server, so the temporary files go too.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    auto key = read_key(options.signing_key);
    if (!key) return fail("cannot read the signing key from " + options.signing_key + " (64 hexadecimal digits)");

    std::filesystem::path data_dir = options.data_dir, temp_dir;
    if (!data_dir.empty()) {
        if (auto error = krl::platform::create_folders(data_dir, true))
            return fail("cannot make " + data_dir.string() + ": " + krl::platform::os_error_text(error));
    }

    std::unique_ptr<Catalogue> catalogue;
    try {
        CatalogueOptions catalogue_options;
        catalogue_options.signing_key = *key;
        catalogue_options.big_release_mb = options.big_release_mb;
        catalogue_options.many_files = options.many_files;
        catalogue_options.many_file_bytes = options.many_file_bytes;
        catalogue_options.many_files_lie = options.many_files_lie;
        catalogue_options.many_files_lie_list = options.many_files_lie_list;
        catalogue_options.file_lists = !options.no_file_lists;
        catalogue_options.app_releases_dir = options.app_releases_dir;
        if (options.big_release_mb > 0) {
            if (data_dir.empty()) temp_dir = new_temp_folder();
            catalogue_options.big_release_dir = data_dir.empty() ? temp_dir : data_dir;
        }
        catalogue = std::make_unique<Catalogue>(read_json_file(options.catalogue), catalogue_options);
    } catch (const std::exception& e) {
        std::error_code ignored;
        if (!temp_dir.empty()) std::filesystem::remove_all(temp_dir, ignored);
        return fail(options.catalogue + ": " + e.what());
    }
    auto cleanup = [&] {
        std::error_code ignored;
        if (!temp_dir.empty()) std::filesystem::remove_all(temp_dir, ignored);
    };

    Accounts accounts(std::chrono::seconds(options.code_lifetime),
                      data_dir.empty() ? std::filesystem::path() : data_dir / "sessions.json");

    httplib::Server server;
    server.set_payload_max_length(64 * 1024);  // sign-in bodies are tiny
    int port = options.port == 0 ? server.bind_to_any_port(options.host)
                                 : (server.bind_to_port(options.host, options.port) ? options.port : -1);
    if (port <= 0) {
        cleanup();
        return fail("cannot listen on " + options.host + ":" + std::to_string(options.port) +
                        " (is another server using the port?)",
                    1);
    }
    const std::string base_url = "http://" + options.host + ":" + std::to_string(port);
    const std::string codes_file = options.codes_file;
    const int minutes = options.code_lifetime / 60;
    add_routes(
        server, *catalogue, accounts,
        [codes_file, minutes](const std::string& email, const std::string& code) {
            say("sign-in code for " + email + ": " + code +
                (minutes > 0 ? " (valid " + std::to_string(minutes) + " minutes)" : std::string()));
            if (!codes_file.empty()) record_code(codes_file, email, code);
        },
        base_url, FileServing{options.cut_after, options.rate_kib * 1024, !options.no_ranges, say}, options.busy);
    std::unique_ptr<SignedCatalogue> signed_catalogue;
    if (!options.no_tuf) {
        try {
            signed_catalogue = std::make_unique<SignedCatalogue>(options.tuf_keys, *catalogue);
            if (!options.write_root.empty()) std::ofstream(options.write_root, std::ios::binary) << signed_catalogue->first_root();
        } catch (const std::exception& e) {
            cleanup();
            return fail(options.tuf_keys + ": " + e.what());
        }
        signed_catalogue->add_routes(server, say);
    }

    std::atomic<bool> listening_ended{false};
    std::thread signal_thread([&] {
        int signal_number = 0;
        sigwait(&stop_signals, &signal_number);
        // A signal may come before the server has started to listen; stopping it then would
        // be lost, so wait until it runs (or has ended on its own).
        while (!server.is_running() && !listening_ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        server.stop();
    });

    if (options.app_releases_dir.empty())
        say("krl-devserver: manager releases are signed with the development key " +
            krl::encode_hex(krl::public_key_of(*key)) + " (pass it to the program as KRL_UPDATE_KEY)");
    else
        say("krl-devserver: manager releases from " + options.app_releases_dir + ", as they were signed there");
    say("krl-devserver: " + std::to_string(catalogue->plugins().size()) + " plug-ins, " +
        std::to_string(catalogue->app_releases().size()) + " manager releases" +
        (options.codes_file.empty() ? std::string() : "; codes also go to " + options.codes_file));
    say("krl-devserver listening on " + base_url);

    server.listen_after_bind();
    listening_ended = true;

    // The server may also end on its own; wake the signal thread so it can be joined.
    ::kill(::getpid(), SIGTERM);
    signal_thread.join();
    cleanup();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Building the archives allocates and frees compressor state many times over; without
    // this the heap is handed back to the system and fetched again each time, which costs
    // more than the compression itself.
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    mallopt(M_TOP_PAD, 16 * 1024 * 1024);
    CLI::App app("A local stand-in for the vendor's server: sign-in codes, the catalogue, release files "
                 "and signed manager releases, on 127.0.0.1 only",
                 "krl-devserver");
    Options options;
    app.add_option("--port", options.port, "Port to listen on; 0 picks a free one")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    app.add_option("--host", options.host, "Address to listen on (only 127.0.0.1 is allowed)")->capture_default_str();
    app.add_option("--catalogue", options.catalogue, "The sample catalogue")->capture_default_str();
    app.add_option("--codes-file", options.codes_file, "Also append each sign-in code to FILE as \"EMAIL CODE\"");
    app.add_option("--data", options.data_dir, "Folder that keeps sessions across restarts and large archives");
    app.add_option("--signing-key", options.signing_key, "Private key that signs the manager's releases")
        ->capture_default_str();
    app.add_option("--tuf-keys", options.tuf_keys, "Development keys of the signed catalogue under /v1/tuf/")
        ->capture_default_str();
    app.add_flag("--no-tuf", options.no_tuf, "Publish no signed catalogue, as a server from before it");
    app.add_option("--write-root", options.write_root, "Also write the signed catalogue's first root to FILE");
    app.add_option("--big-release-mb", options.big_release_mb,
                   "Add a plug-in \"big-test\" whose archive is about N MiB (for download benchmarks)")
        ->check(CLI::Range(std::uint64_t{0}, std::uint64_t{64} * 1024));
    app.add_option("--app-releases", options.app_releases_dir,
                   "Serve the manager releases in DIR (releases.json and its files, as scripts/release.sh "
                   "makes them) instead of the built-in stand-ins");
    app.add_option("--cut-after", options.cut_after,
                   "Cut every release file's answer off after BYTES bytes of its body by closing the "
                   "connection, and print a line for each answer (to show downloads resuming; "
                   "release files always answer Range requests with an ETag)")
        ->type_name("BYTES")
        ->check(CLI::PositiveNumber);
    app.add_option("--busy", options.busy.status,
                   "Answer the list of products with this status (429 or 503), to show clients waiting as told")
        ->check(CLI::IsMember({429, 503}));
    app.add_option("--retry-after", options.busy.retry_after,
                   "With --busy, send this Retry-After: delay seconds or an HTTP date (none when not given)")
        ->type_name("VALUE");
    app.add_option("--busy-count", options.busy.count,
                   "With --busy, turn away only the first N requests of the list, then answer as usual")
        ->type_name("N");
    app.add_option("--rate", options.rate_kib,
                   "Send every release file's answer at about KIB KiB per second (to watch downloads "
                   "run, wait in a queue and be cancelled)")
        ->type_name("KIB")
        ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1024} * 1024));
    app.add_option("--many-files", options.many_files,
                   "Add a plug-in \"many-files\" in versions 1.0.0 and 1.1.0 whose bundles hold N files and "
                   "differ in 3 of them (for update tests and benchmarks)")
        ->check(CLI::Range(std::uint64_t{4}, std::uint64_t{100000}));
    app.add_option("--many-file-bytes", options.many_file_bytes, "The size of each of those files")
        ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{16} << 20))
        ->capture_default_str();
    app.add_flag("--many-files-lie", options.many_files_lie,
                 "Serve the newest \"many-files\" archive with one file's bytes changed, while the catalogue "
                 "and the signed lists name the true one");
    app.add_flag("--many-files-lie-list", options.many_files_lie_list,
                 "With --many-files-lie, also serve its file list as made from the altered archive, while the "
                 "signed targets name the true list");
    app.add_flag("--no-file-lists", options.no_file_lists,
                 "Publish no list of each release's files, as a server from before the lists");
    app.add_flag("--no-ranges", options.no_ranges, "Answer every request for a release file with the whole file");
    app.add_option("--code-lifetime", options.code_lifetime, "Seconds a sign-in code stays valid")
        ->check(CLI::Range(1, 24 * 3600))
        ->capture_default_str();
    CLI11_PARSE(app, argc, argv);
    try {
        return run(options);
    } catch (const std::exception& e) {
        return fail(e.what(), 1);
    }
}
