// Updates that fetch only what changed, against the real development server: a bundle of
// many files in two versions that differ in three, installed whole, tampered with in
// various ways, then updated. Every update must end in exactly the bundle that a whole
// install of the new version gives, fetching little when the installed files are right,
// and a server that lies about an entry must never get a wrong file placed.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "manager/base/command_error.hpp"
#include "manager/catalogue/catalogue.hpp"
#include "manager/install/install.hpp"
#include "manager/install/plugin_folders.hpp"
#include "manager/install/plugin_formats.hpp"
#include "manager/install/uninstall.hpp"
#include "support/dev_server.hpp"
#include "support/digest.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kFiles = 300;
constexpr int kFileBytes = 4096;

// Every entry under a folder: a file's SHA-256 and mode, a folder's mode, a link's target.
std::map<std::string, std::string> tree(const fs::path& folder) {
    std::map<std::string, std::string> out;
    if (!fs::exists(folder)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        const std::string mode = std::to_string(st.st_mode & 07777);
        const auto name = fs::relative(entry.path(), folder).string();
        if (entry.is_symlink()) out[name] = "link " + fs::read_symlink(entry.path()).string();
        else if (entry.is_regular_file()) out[name] = krl::test::sha256_hex(krl::test::read_file(entry.path())) + " " + mode;
        else out[name] = "folder " + mode;
    }
    return out;
}

class DeltaUpdate : public ::testing::Test {
protected:
    // Starts a server with the options, and the client in a folder of its own under `name`.
    void start(const std::string& name, std::vector<std::string> extra = {}) {
        server_.reset();
        releases_.clear();
        root_ = dir_ / name;
        fs::create_directories(root_ / "tmp");
        krl::test::use_runtime_dir(env_, root_ / "run");
        extra.insert(extra.end(), {"--codes-file", (root_ / "codes.txt").string(), "--many-files",
                                   std::to_string(kFiles), "--many-file-bytes", std::to_string(kFileBytes)});
        server_ = std::make_unique<krl::test::DevServerProcess>(extra);
        env_.set("KRL_SERVER", server_->url())
            .set("KRL_SESSION_FILE", (root_ / "account" / "session.json").string())
            .set("KRL_VST3_ROOT", (root_ / "vst3").string())
            .set("TMPDIR", (root_ / "tmp").string())
            .unset("KRL_VST3_DIR")
            .unset("KRL_AU_DIR");
        ASSERT_EQ(krl::test::sign_in_with_krl("ann@example.com", root_ / "codes.txt"), "");
        const json answer = json::parse(krl::products());
        for (const auto& p : answer["products"])
            if (p["id"] == "many-files")
                for (const auto& r : p["history"]) releases_[r["version"]] = *krl::read_release(r);
        ASSERT_EQ(releases_.size(), 2u);
    }

    fs::path bundle() const {
        return krl::plugin_dirs()[krl::install_format()] /
               ("many-files" + std::string(krl::plugin_format(krl::install_format()).suffix));
    }

    // Release-file bytes the server has sent so far.
    std::uint64_t sent() {
        httplib::Client client("127.0.0.1", server_->port());
        const auto res = client.Get("/dev/sent");
        EXPECT_TRUE(res && res->status == 200);
        return res ? json::parse(res->body)["bytes"].get<std::uint64_t>() : 0;
    }

    // Installs a version and gives the release-file bytes the server sent for it.
    std::uint64_t install(const std::string& version) {
        const std::uint64_t before = sent();
        const auto notes = krl::install_plugin("many-files", releases_.at(version), [](std::uint64_t, std::uint64_t) {});
        EXPECT_EQ(notes, std::vector<std::string>{"VST3 " + version});
        return sent() - before;
    }

    krl::test::ScratchDir dir_;
    fs::path root_;
    krl::test::EnvGuard env_;
    std::unique_ptr<krl::test::DevServerProcess> server_;
    std::map<std::string, krl::Release> releases_;
};

TEST_F(DeltaUpdate, AnUpdateFetchesOnlyWhatDiffersFromTheInstalledFilesAndEndsAsAWholeInstall) {
    start("client");
    const krl::Release& newer = releases_.at("1.1.0");
    // The reference: the new version installed whole, where nothing was installed.
    ASSERT_GE(install("1.1.0"), newer.size);
    const auto whole = tree(bundle());
    ASSERT_EQ(whole.size(), static_cast<std::size_t>(kFiles + 4));  // the files and the 4 folders inside
    const fs::path data = "Contents/Resources/data";

    // Each tampering makes the update fetch that file's entry too (`extra` of them).
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> tamper;
        int extra;
    };
    const std::vector<Row> rows = {
        {"an untouched bundle", [](const fs::path&) {}, 0},
        {"a file's bytes changed in place",
         [&](const fs::path& b) {
             std::string bytes = krl::test::read_file(b / data / "000010.bin");
             bytes[100] ^= 1;
             krl::test::write_file(b / data / "000010.bin", bytes);
         },
         1},
        {"a file removed", [&](const fs::path& b) { fs::remove(b / data / "000200.bin"); }, 1},
        {"a file cut short", [&](const fs::path& b) { fs::resize_file(b / data / "000201.bin", 10); }, 1},
        {"a file replaced by a link to a right copy",
         [&](const fs::path& b) {
             fs::copy_file(b / data / "000250.bin", dir_ / "outside.bin", fs::copy_options::overwrite_existing);
             fs::remove(b / data / "000250.bin");
             fs::create_symlink(dir_ / "outside.bin", b / data / "000250.bin");
         },
         1},
        {"the binary replaced by a folder",
         [&](const fs::path& b) {
             const auto binary = b / "Contents/x86_64-linux/many-files.so";
             fs::remove(binary);
             fs::create_directories(binary / "inside");
         },
         1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        krl::uninstall_plugin("many-files");
        ASSERT_GE(install("1.0.0"), releases_.at("1.0.0").size);
        ASSERT_NE(tree(bundle()), whole);
        row.tamper(bundle());
        const std::uint64_t fetched = install("1.1.0");
        EXPECT_EQ(tree(bundle()), whole);
        // The end record and directory (at most the archive's last 65,557 bytes), and the
        // changed entries: the version files and one resource, and the tampered ones, each
        // with its local header, plus at most two joined gaps of 16 KiB.
        const std::uint64_t bound = 65557 + (3 + row.extra) * (kFileBytes + 512) + 2 * 16384;
        EXPECT_LE(fetched, bound);
        EXPECT_LT(fetched, newer.size / 10);
        EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
    }
}

// When the update by parts cannot be trusted or done, the whole archive is fetched and the
// result is the same bundle; a server whose entry differs from the signed list gets no file
// of its placed.
TEST_F(DeltaUpdate, WithoutListsOrRangesTheWholeArchiveIsFetchedAndALyingServerPlacesNothing) {
    struct Row {
        const char* name;
        std::vector<std::string> server_options;
        bool refused;
        bool parts_fetched;  // the update by parts got as far as fetching entries
    };
    const std::vector<Row> rows = {
        {"no file lists", {"--no-file-lists"}, false, false},
        {"no byte ranges", {"--no-ranges"}, false, false},
        {"an entry that differs from the list", {"--many-files-lie"}, true, true},
        // Refused before any part is fetched: the list is not the one the targets sign.
        {"a list that is not the signed one, made to match the altered entry",
         {"--many-files-lie", "--many-files-lie-list"}, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        start(row.name, row.server_options);
        const krl::Release newer = releases_.at("1.1.0");
        install("1.0.0");
        const auto before = tree(bundle());
        const std::uint64_t sent_before = sent();
        if (row.refused) {
            try {
                krl::install_plugin("many-files", newer, [](std::uint64_t, std::uint64_t) {});
                ADD_FAILURE() << "installed";
            } catch (const krl::CommandError& e) {
                EXPECT_EQ(std::string(e.what()), "the download is damaged (checksum): try again");
            }
            EXPECT_EQ(tree(bundle()), before);
            // Where the parts were tried first, the whole archive came on top of them.
            if (row.parts_fetched) EXPECT_GT(sent() - sent_before, newer.size);
            else EXPECT_EQ(sent() - sent_before, newer.size);
        } else {
            EXPECT_GE(install("1.1.0"), newer.size);
            const auto updated = tree(bundle());
            krl::uninstall_plugin("many-files");
            install("1.1.0");
            EXPECT_EQ(updated, tree(bundle()));
        }
        EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
    }
}

}  // namespace
