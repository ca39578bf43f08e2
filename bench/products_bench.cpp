// Times the products command against a catalogue of N plug-ins with N installed bundles
// (KRL_BENCH_PRODUCTS, 500 unless set),
// next to the bare GET of the same catalogue (the HTTP transfer alone, no JSON reading).
// Both run in this process against a loopback server; the medians of many runs are shown.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <httplib.h>
#include <iostream>
#include <mutex>
#include <thread>

#include "manager/account/session.hpp"
#include "manager/catalogue/catalogue.hpp"
#include "manager/catalogue/catalogue_reader.hpp"
#include "manager/network/http_setup.hpp"
#include "manager/network/server_client.hpp"
#include "manager/trust/repository.hpp"
#include "platform/platform.hpp"

namespace fs = std::filesystem;

namespace {

// How many plug-ins the catalogue lists and the folder holds.
int plugin_count = 500;

// Builds plugin_count products with ids plugin-0, plugin-1 and so on, the same names main gives
// the bundles on disk. Each gets five releases: three for linux, one for windows and one for
// macos, so the reader has records of other platforms to deal with as well.
std::string catalogue_text() {
    nlohmann::json products = nlohmann::json::array();
    for (int i = 0; i < plugin_count; ++i) {
        const std::string id = "plugin-" + std::to_string(i);
        nlohmann::json releases = nlohmann::json::array();
        for (const char* platform : {"linux", "windows", "linux", "macos", "linux"}) {
            // The size is read before the push below, so it serves as the release's index and
            // keeps the versions within one plug-in distinct: plug-in 9 (9 % 7 = 2) gets 2.0.0 for
            // the first linux entry, 2.1.0 for windows, up to 2.4.0.
            const std::string version = std::to_string(i % 7) + "." + std::to_string(releases.size()) + ".0";
            // The hash is one letter from a to f repeated 64 times (plug-in 8 gets c, as 8 % 6 =
            // 2), which has the form of a SHA-256 in hex. No archive has to match it, since the
            // benchmark lists releases and downloads none.
            releases.push_back({{"version", version},
                                {"platform", platform},
                                {"url", "https://downloads.example.com/" + id + "/" + version + "/" + platform + ".zip"},
                                {"sha256", std::string(64, 'a' + static_cast<char>(i % 6))},
                                {"size", 30000000 + i},
                                {"created", 1700000000 + i * 3600},
                                {"notes", "Lower CPU use\nA new preset browser\nFixed a click on bypass"}});
        }
        products.push_back({{"id", id},
                            {"name", "Plug-in " + std::to_string(i)},
                            {"description", "A plug-in that does something useful to sound"},
                            {"category", i % 2 ? "Dynamics" : "Equalizers"},
                            {"releases", releases}});
    }
    return nlohmann::json{{"products", products}}.dump();
}

// Creates the missing parent folders first, since an ofstream does not make them. The stream is a
// temporary, so the file is flushed and closed by the time this returns.
void write_text(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// The write callback for libcurl, which may call it many times for one answer; user is the string
// set as CURLOPT_WRITEDATA. It has to return the full byte count, because libcurl takes any other
// number as a failure and aborts the transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// This thread's processor time in milliseconds: unlike the wall clock, it does not count
// time spent waiting for a busy machine (or for the server thread).
double cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Sorts its own copy, so the caller's values stay in round order. For an even count it takes the
// upper of the two middle values: of 40 it returns v[20], the 21st smallest. The vector must not
// be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::stoi(argv[1]) : 40;
    // Has to come before the bundles are written and catalogue_text runs, as both loop up to
    // plugin_count. A variable that is set but empty leaves the default.
    if (const char* count = std::getenv("KRL_BENCH_PRODUCTS"); count && *count) plugin_count = std::stoi(count);
    const fs::path dir = fs::temp_directory_path() / ("krl-bench-products-" + std::to_string(getpid()));
    const fs::path folder = dir / "vst3" / "Kavrel Audio";
    for (int i = 0; i < plugin_count; ++i) {
        const auto bundle = folder / ("plugin-" + std::to_string(i) + ".vst3");
        // Odd plug-ins state their version in an Info.plist and even ones in a moduleinfo.json, so
        // both kinds of bundle are in the folder: plug-in 3 has version 1.3, plug-in 4 has 2.4.
        if (i % 2) {
            write_text(bundle / "Contents/Info.plist",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                       "<key>CFBundleShortVersionString</key><string>1." + std::to_string(i) +
                           "</string></dict></plist>\n");
        } else {
            write_text(bundle / "Contents/Resources/moduleinfo.json",
                       "{\n  \"Name\": \"x\",\n  \"SDK Version\": \"VST 3.7.9\",\n  \"Version\": \"2." +
                           std::to_string(i) + "\"\n}\n");
        }
    }
    const std::string catalogue = catalogue_text();
    // The same catalogue signed: every release a target, as the vendor's server would sign it.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    krl::trust::Repository repo(now);
    for (const auto& product : nlohmann::json::parse(catalogue)["products"])
        for (const auto& r : product["releases"])
            repo.add_target_digest("plugins/" + product["id"].get<std::string>() + "/" + r["version"].get<std::string>() +
                                       "/" + r["platform"].get<std::string>() + ".zip",
                                   r["size"].get<std::uint64_t>(), r["sha256"].get<std::string>());
    // Comes after all targets are added, since the targets metadata lists them, the snapshot
    // refers to the targets and the timestamp to the snapshot.
    repo.publish({"targets", "snapshot", "timestamp"});
    // The first published root is what products_trusting gets as its starting point of trust in
    // every round.
    const std::string trusted_root = repo.published("root").front();
    std::mutex repo_mutex;
    // The first counter includes the timestamp requests, so the report subtracts the second from
    // it to get the others.
    std::size_t metadata_requests = 0, timestamp_requests = 0;
    httplib::Server server;
    server.Get("/v1/products", [&catalogue](const httplib::Request&, httplib::Response& res) {
        // Sent as it is, as to the bare GET: the program asks for a compressed answer, and the
        // test server would otherwise compress the whole list anew for every request (with
        // brotli, seconds at 5,000 plug-ins), which a vendor's server does once. This type is
        // one the test server leaves alone.
        res.set_content(catalogue, "application/json; charset=utf-8");
    });
    server.Get(R"(/v1/tuf/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(repo_mutex);
        // Counted before the lookup, so a request that ends in 404, such as a probe for a root
        // that does not exist, is counted too.
        ++metadata_requests;
        if (req.matches[1] == "timestamp.json") ++timestamp_requests;
        if (auto bytes = repo.fetch(req.matches[1])) res.set_content(*bytes, "application/json");
        else res.status = 404;
    });
    // Binding here, before the thread starts, makes the port the system picked known in time for
    // the base address.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&server] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    setenv("KRL_SERVER", base.c_str(), 1);
    setenv("KRL_SESSION_FILE", (dir / "session.json").c_str(), 1);
    setenv("KRL_VST3_ROOT", (dir / "vst3").c_str(), 1);
    unsetenv("KRL_VST3_DIR");
    // Saved only after the environment is set, so that the session goes to the scratch folder. Its
    // token is the one the bare GET sends.
    krl::save_session({base, "bench@example.com", "token"});

    // Each round adds one value in milliseconds to every vector here and on the next line. The
    // names with _cpu hold processor time of this thread, their partners wall clock time.
    std::vector<double> bare, full, bare_cpu, full_cpu, verified, verified_cpu;
    std::vector<double> fetch_parse, read, folders, folders_wall, dump;
    std::size_t bytes = 0, text_bytes = 0;
    // A round runs the bare GET, the command, the command with verification and then the separate
    // steps, one after another, so that a slow spell of the machine tends to touch all of them
    // rather than one kind.
    for (int r = 0; r < rounds; ++r) {
        const auto c0 = cpu_ms();
        auto t0 = std::chrono::steady_clock::now();
        {
            auto handle = krl::new_curl_handle();
            std::string body;
            const std::string url = base + "/v1/products";
            const std::string auth = "Authorization: Bearer token";
            krl::CurlHeaders headers(curl_slist_append(nullptr, auth.c_str()));
            curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
            // libcurl does not copy a header list, so headers has to live until the transfer below
            // has ended.
            curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers.get());
            curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, collect);
            curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &body);
            curl_easy_perform(handle.get());
            bytes = body.size();
        }
        auto t1 = std::chrono::steady_clock::now();
        const auto c1 = cpu_ms();
        // What the page receives: the command's result as compact JSON text.
        text_bytes = krl::products().size();
        auto t2 = std::chrono::steady_clock::now();
        const auto c2 = cpu_ms();
        // The same command with the signed catalogue checked, right after (alternating).
        const std::size_t requests_before = metadata_requests, timestamps_before = timestamp_requests;
        const std::size_t verified_bytes = krl::products_trusting(trusted_root).size();
        auto t3 = std::chrono::steady_clock::now();
        const auto c3 = cpu_ms();
        // The first round is left out because it has no stored metadata to build on. After that
        // nothing changes on the server, so a call should make exactly two requests, one for the
        // timestamp and one for the next root. A difference is only reported; the run goes on.
        if (r > 0 && (metadata_requests - requests_before != 2 || timestamp_requests - timestamps_before != 1))
            std::cerr << "an unchanged refresh made " << metadata_requests - requests_before << " requests\n";
        // Verification adds marks to the result, so a text no longer than the unverified one shows
        // that they are missing.
        if (verified_bytes <= text_bytes) std::cerr << "the verified result carries no marks\n";
        verified.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
        verified_cpu.push_back(c3 - c2);
        bare.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        full.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        bare_cpu.push_back(c1 - c0);
        full_cpu.push_back(c2 - c1);

        // The same work in its steps, processor time.
        const auto p0 = cpu_ms();
        auto answer = krl::server_request_text("GET", "/v1/products", std::string("token"), std::nullopt);
        const auto p1 = cpu_ms();
        auto list = krl::read_catalogue_text(answer, krl::platform::platform_name());
        const auto p2 = cpu_ms();
        // The folder step is timed by the wall clock as well, because waiting for the disk does
        // not show in the thread's processor time.
        const auto w2 = std::chrono::steady_clock::now();
        // The folders are scanned once and every product is then looked up in that one scan,
        // instead of searching the disk per product.
        const krl::InstalledScan scan(krl::plugin_dirs());
        for (auto& p : list) p.installed = scan.find(p.id);
        const auto p3 = cpu_ms();
        folders_wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w2).count());
        // Read anew instead of reusing p3, so that storing the wall time above is not charged to
        // the result text.
        const auto p4 = cpu_ms();
        const auto text = krl::products_text("bench@example.com", list);
        const auto p5 = cpu_ms();
        fetch_parse.push_back(p1 - p0);
        read.push_back(p2 - p1);
        folders.push_back(p3 - p2);
        dump.push_back(p5 - p4);
    }
    // stop makes listen_after_bind return; without it the join would wait forever. The handlers
    // use catalogue, repo and the counters by reference, so the thread must end before main's
    // locals go.
    server.stop();
    thread.join();
    fs::remove_all(dir);
    // Ratios and differences are taken between medians, not per round. The requests per call use
    // whole-number division, which drops the first round's extra fetches while they are fewer than
    // the rounds: 43 other requests in 40 rounds print as 1.
    std::cout << plugin_count << " plug-ins: catalogue " << bytes << " bytes, result " << text_bytes << " bytes, " << rounds << " rounds\n"
              << "wall clock, medians:      bare GET " << median(bare) << " ms, products " << median(full)
              << " ms, difference " << median(full) - median(bare) << " ms, ratio " << median(full) / median(bare)
              << " (at 5,000 plug-ins: at most 5)\n"
              << "verification on, medians: products " << median(verified) << " ms wall, " << median(verified_cpu)
              << " ms processor; ratio to off " << median(verified) / median(full) << " (wall), "
              << median(verified_cpu) / median(full_cpu) << " (processor time of this thread; the refresh runs on a thread of its own beside the request) (goal: at most 1.2, wall clock)\n"
              << "an unchanged refresh: " << timestamp_requests / rounds << " timestamp request and "
              << (metadata_requests - timestamp_requests) / rounds
              << " probe for a next root per call after the first (" << metadata_requests << " in all)\n"
              << "processor time, medians:  bare GET " << median(bare_cpu) << " ms, products " << median(full_cpu)
              << " ms, difference " << median(full_cpu) - median(bare_cpu) << " ms\n"
              << "steps (processor time):   GET " << median(fetch_parse) << " ms, reading the records "
              << median(read) << " ms, folders (on their own thread in products) " << median(folders) << " ms ("
              << median(folders_wall) << " ms wall clock), result text " << median(dump) << " ms\n";
    return 0;
}
