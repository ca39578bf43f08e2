// `krl tuf-client`, hidden: the client interface of the TUF conformance suite
// (CLIENT-CLI.md of theupdateframework/tuf-conformance) over this program's verifier, so
// that the suite, or a person, can drive it against any TUF repository:
//   krl tuf-client --metadata-dir DIR init TRUSTED_ROOT
//   krl tuf-client --metadata-dir DIR --metadata-url URL refresh
//   krl tuf-client --metadata-dir DIR --metadata-url URL --target-name PATH
//                  --target-base-url URL --target-dir DIR download
// Exit status 0 on success, 1 on any failure (with the reason on standard error).
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>

#include "cli/cli_support.hpp"
#include "manager/trust/metadata_fetch.hpp"
#include "manager/trust/target_download.hpp"
#include "manager/trust/trusted_state.hpp"

namespace krl::cli {
namespace {

struct TufClientOptions {
    std::string metadata_dir, metadata_url, target_base_url, target_dir, trusted_root;
    std::vector<std::string> target_names;
};

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string reason(const std::exception& e) {
    if (auto* trust_error = dynamic_cast<const trust::TrustError*>(&e)) return trust_error->detail();
    return e.what();
}

// The refresh, from the root kept in the folder (what init put there, or newer).
trust::TrustedState refreshed(const TufClientOptions& o) {
    trust::TrustedState state(o.metadata_dir, "");
    state.refresh(trust::http_metadata_fetch(o.metadata_url), now_seconds());
    return state;
}

int init(const TufClientOptions& o) {
    std::ifstream in(o.trusted_root, std::ios::binary);
    if (!in) return fail("cannot read " + o.trusted_root);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    std::error_code ec;
    std::filesystem::create_directories(o.metadata_dir, ec);
    std::ofstream out(std::filesystem::path(o.metadata_dir) / "root.json", std::ios::binary | std::ios::trunc);
    out << bytes.str();
    out.close();
    return out ? 0 : fail("cannot write " + o.metadata_dir);
}

int refresh(const TufClientOptions& o) {
    try {
        refreshed(o);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "refresh failed: " << reason(e) << "\n";
        return 1;
    }
}

int download(const TufClientOptions& o) {
    try {
        const auto state = refreshed(o);
        for (const auto& name : o.target_names)
            trust::download_target(*state.targets(), state.root().consistent_snapshot, name, o.target_base_url,
                                   o.target_dir);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "download failed: " << reason(e) << "\n";
        return 1;
    }
}

}  // namespace

void add_tuf_client_command(CLI::App& app, int& exit_status) {
    auto o = std::make_shared<TufClientOptions>();
    auto* tc = app.add_subcommand("tuf-client", "");  // hidden: an empty description
    tc->group("");
    tc->require_subcommand(1);
    tc->add_option("--metadata-dir", o->metadata_dir, "Folder of the trusted metadata")->required();
    tc->add_option("--metadata-url", o->metadata_url, "Address of the repository's metadata");
    tc->add_option("--target-name", o->target_names, "A target path to download (repeatable)");
    tc->add_option("--target-base-url", o->target_base_url, "Address of the repository's targets");
    tc->add_option("--target-dir", o->target_dir, "Folder for downloaded targets");
    auto* init_command = tc->add_subcommand("init", "Trust a root");
    init_command->add_option("TRUSTED_ROOT", o->trusted_root, "The initial root.json")->required();
    init_command->callback([o, &exit_status] { exit_status = init(*o); });
    tc->add_subcommand("refresh", "Update the trusted metadata")->callback([o, &exit_status] {
        exit_status = refresh(*o);
    });
    tc->add_subcommand("download", "Refresh, then download the targets")->callback([o, &exit_status] {
        exit_status = download(*o);
    });
}

}  // namespace krl::cli
