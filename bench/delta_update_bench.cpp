// The update of an installed bundle in which few files changed, by parts (the signed file
// list, ranged entries) against the whole archive (the same release from a server that
// publishes no file lists), in the same run: bytes fetched (the server's count of release-file
// bytes sent, plus the list's size), bytes written (the process's `wchar`: the archive and the
// unpacked bundle, or the bundle put together) and time, for each round.
//   krl-bench-delta-update FILES FILE_BYTES ROUNDS
// Plays a development build (the development server's root is its trusted root).
#include <algorithm>
#include <chrono>
#include <fstream>
#include <httplib.h>
#include <iomanip>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "manager/catalogue/catalogue.hpp"
#include "manager/install/install.hpp"
#include "manager/install/uninstall.hpp"
#include "support/dev_server.hpp"
#include "support/digest.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::uint64_t written_so_far() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "wchar:") return value;
    return 0;
}

std::uint64_t sent(const krl::test::DevServerProcess& server) {
    httplib::Client client("127.0.0.1", server.port());
    const auto res = client.Get("/dev/sent");
    return res ? json::parse(res->body)["bytes"].get<std::uint64_t>() : 0;
}

struct Figures {
    double seconds = 0;
    std::uint64_t fetched = 0, written = 0;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: krl-bench-delta-update FILES FILE_BYTES ROUNDS\n";
        return 2;
    }
    const std::string files = argv[1], file_bytes = argv[2];
    const int rounds = std::stoi(argv[3]);
    krl::test::ScratchDir dir;
    krl::test::EnvGuard env;
    krl::test::use_runtime_dir(env, dir / "run");
    const std::vector<std::string> common = {"--many-files", files, "--many-file-bytes", file_bytes};
    const auto with_codes = [&](std::vector<std::string> options, const char* name) {
        options.insert(options.end(), {"--codes-file", (dir / name).string()});
        return options;
    };
    krl::test::DevServerProcess parts(with_codes(common, "parts-codes.txt"));
    auto whole_options = with_codes(common, "whole-codes.txt");
    whole_options.push_back("--no-file-lists");
    krl::test::DevServerProcess whole(whole_options);

    // Each way in a client folder of its own, signed in to its server.
    struct Way {
        const char* name;
        const char* codes;
        krl::test::DevServerProcess* server;
        std::map<std::string, krl::Release> releases;
        std::vector<Figures> figures;
    };
    std::vector<Way> ways = {{"by parts", "parts-codes.txt", &parts, {}, {}},
                             {"whole archive", "whole-codes.txt", &whole, {}, {}}};
    const auto use = [&](Way& way) {
        const fs::path root = dir / way.name;
        fs::create_directories(root / "tmp");
        env.set("KRL_SERVER", way.server->url())
            .set("KRL_SESSION_FILE", (root / "account" / "session.json").string())
            .set("KRL_VST3_ROOT", (root / "vst3").string())
            .set("TMPDIR", (root / "tmp").string())
            .unset("KRL_VST3_DIR")
            .unset("KRL_AU_DIR");
    };
    for (auto& way : ways) {
        use(way);
        if (const auto failed = krl::test::sign_in_with_krl("ann@example.com", dir / way.codes); !failed.empty()) {
            std::cerr << "sign-in failed: " << failed << "\n";
            return 1;
        }
        const json answer = json::parse(krl::products());
        for (const auto& p : answer["products"])
            if (p["id"] == "many-files")
                for (const auto& r : p["history"]) way.releases[r["version"]] = *krl::read_release(r);
    }
    // The list is fetched from the signed catalogue's folder, which the server does not count
    // with the release files: its size on the wire is added to every update by parts.
    std::uint64_t list_bytes = 0;
    {
        // As the client asks for it: by its hash-prefixed name, in any encoding libcurl decodes.
        httplib::Client client("127.0.0.1", parts.port());
        client.set_decompress(false);
        const auto plain = client.Get("/files/many-files/1.1.0/linux.files.json");
        if (!plain || plain->status != 200) {
            std::cerr << "the server has no file list\n";
            return 1;
        }
        const std::string sha256 = krl::test::sha256_hex(plain->body);
        const auto res = client.Get("/v1/tuf/targets/plugins/many-files/1.1.0/" + sha256 + ".linux.files.json",
                                    {{"Accept-Encoding", "deflate, gzip, br, zstd"}});
        if (!res || res->status != 200) {
            std::cerr << "the signed catalogue has no file list\n";
            return 1;
        }
        list_bytes = res->body.size();
        std::cout << "file list: " << plain->body.size() << " B, " << list_bytes << " B on the wire ("
                  << res->get_header_value("Content-Encoding") << ")\n";
    }
    const auto none = [](std::uint64_t, std::uint64_t) {};
    std::cout << "update of " << files << " files of " << file_bytes << " bytes, 3 changed; archive "
              << ways[0].releases.at("1.1.0").size << " bytes\n";
    for (int round = 0; round < rounds; ++round) {
        for (int k = 0; k < 2; ++k) {
            Way& way = ways[(round + k) % 2];  // the order alternates
            use(way);
            krl::uninstall_plugin("many-files");
            krl::install_plugin("many-files", way.releases.at("1.0.0"), none);
            std::system("sync");  // the first install's writes do not slow the update
            const std::uint64_t sent_before = sent(*way.server), written_before = written_so_far();
            const auto start = std::chrono::steady_clock::now();
            krl::install_plugin("many-files", way.releases.at("1.1.0"), none);
            Figures f;
            f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            f.written = written_so_far() - written_before;
            f.fetched = sent(*way.server) - sent_before + (way.server == &parts ? list_bytes : 0);
            way.figures.push_back(f);
            std::cout << std::flush << "round " << round + 1 << " " << way.name << ": fetched " << f.fetched << " B, written "
                      << f.written << " B, " << std::fixed << std::setprecision(3) << f.seconds << " s" << std::endl;
        }
    }
    const auto column = [](const Way& way, auto member) {
        std::vector<double> v;
        for (const auto& f : way.figures) v.push_back(static_cast<double>(f.*member));
        return median(v);
    };
    std::cout << std::setprecision(4) << "medians by parts / whole archive: fetched "
              << column(ways[0], &Figures::fetched) << " / " << column(ways[1], &Figures::fetched) << " = "
              << column(ways[0], &Figures::fetched) / column(ways[1], &Figures::fetched) << "; written "
              << column(ways[0], &Figures::written) << " / " << column(ways[1], &Figures::written) << " = "
              << column(ways[0], &Figures::written) / column(ways[1], &Figures::written) << "; time "
              << column(ways[0], &Figures::seconds) << " / " << column(ways[1], &Figures::seconds) << " s = "
              << column(ways[0], &Figures::seconds) / column(ways[1], &Figures::seconds) << "\n";
    return 0;
}
