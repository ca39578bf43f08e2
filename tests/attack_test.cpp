// Hostile input from the network and from the page: archives that try to write outside
// their stage or fill the disk, manager releases that try to get an installer run, servers
// that never stop or stall, and product ids and names that try to reach outside the
// vendor's folders. Each case checks the folders around its target, not only the error.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <span>
#include <condition_variable>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "manager/account/session.hpp"
#include "manager/base/command_error.hpp"
#include "manager/elevation/elevation.hpp"
#include "manager/install/install.hpp"
#include "manager/install/plugin_folders.hpp"
#include "manager/install/unpack.hpp"
#include "manager/network/download.hpp"
#include "manager/text/hex.hpp"
#include "manager/trust/release_signature.hpp"
#include "manager/update/self_update.hpp"
#include "platform/platform.hpp"
#include "support/archive_maker.hpp"
#include "support/digest.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using krl::test::ArchiveEntry;
using krl::test::ArchiveFormat;
using krl::test::read_file;
using krl::test::write_file;
using E = krl::test::ArchiveEntry;

using krl::test::sha256_hex;

// Every entry below the folder, links not followed, with a file's size and first bytes and
// a link's target: two listings differ when anything was written, removed or replaced.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    if (!fs::exists(fs::symlink_status(folder))) return entries;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
        const auto status = it->symlink_status();
        std::string what;
        if (fs::is_symlink(status)) what = "-> " + fs::read_symlink(it->path()).string();
        else if (fs::is_regular_file(status))
            what = std::to_string(fs::file_size(it->path())) + " " + read_file(it->path()).substr(0, 64);
        else if (fs::is_directory(status)) what = "folder";
        else what = "other";
        entries[fs::relative(it->path(), folder).string()] = what;
    }
    return entries;
}

// Serves files on loopback; "/endless" sends zeros for as long as the client reads, and
// "/announces-too-much" promises a terabyte.
class HostileServer {
public:
    HostileServer() {
        auto& s = server_.server();
        s.Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            auto it = files_.find(req.matches[1]);
            if (it == files_.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "application/octet-stream");
        });
        const auto zeros = [](size_t, httplib::DataSink& sink) {
            static const std::string block(1 << 16, '\0');
            return sink.write(block.data(), block.size());
        };
        s.Get("/endless", [zeros](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream", zeros);
        });
        s.Get("/announces-too-much", [zeros](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(std::uint64_t{1} << 40, "application/octet-stream",
                                     [zeros](size_t offset, size_t, httplib::DataSink& sink) { return zeros(offset, sink); });
        });
        server_.start();
    }

    std::string url(const std::string& path) const { return server_.url() + path; }

    krl::Release serve(const std::string& name, const std::string& bytes, const std::string& version = "2.0.0") {
        std::lock_guard lock(mutex_);
        files_[name] = bytes;
        krl::Release release;
        release.version = version;
        release.platform = "linux";
        release.url = url("/files/" + name);
        release.sha256 = sha256_hex(bytes);
        release.size = bytes.size();
        return release;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::string> files_;
    krl::test::LoopbackServer server_;
};

// ---------------------------------------------------------------------------------------
// Archives

// A computer with vise 1.0.0 installed, a neighbour's folder beside the VST3 root and a
// temporary folder of its own; installs run in this process.
class ArchiveAttack : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "tmp");
        write_file(dir_ / "outside" / "canary", "untouched");
        krl::test::use_runtime_dir(env_, dir_ / "run");
        env_.set("TMPDIR", (dir_ / "tmp").string())
            .set("KRL_VST3_ROOT", (dir_ / "vst3").string())
            .unset("KRL_VST3_DIR")
            .unset("KRL_AU_DIR");
        ASSERT_EQ(install(server_.serve("v1.zip", krl::test::archive_bytes(krl::test::bundle_entries("vise", "1.0.0")),
                                        "1.0.0")),
                  "VST3 1.0.0");
    }

    std::string install(const krl::Release& release) {
        try {
            const auto notes = krl::install_plugin("vise", release, {});
            return notes.empty() ? "" : notes.front();
        } catch (const krl::CommandError& e) {
            return e.what();
        }
    }

    // An archive of the new version with the hostile entries added: refusing it is then
    // down to those entries alone.
    krl::Release hostile(const std::vector<ArchiveEntry>& extra, ArchiveFormat format = ArchiveFormat::zip) {
        auto entries = krl::test::bundle_entries("vise", "2.0.0");
        entries.insert(entries.end(), extra.begin(), extra.end());
        return server_.serve("hostile.zip", krl::test::archive_bytes(entries, format));
    }

    krl::test::ScratchDir dir_;
    krl::test::EnvGuard env_;
    HostileServer server_;
};

TEST_F(ArchiveAttack, EntriesAimedOutsideTheStageInstallNothing) {
    const std::string outside = (dir_ / "outside").string();
    const std::string vst3 = (dir_ / "vst3").string();
    struct Case {
        const char* why;
        std::vector<ArchiveEntry> extra;
        ArchiveFormat format = ArchiveFormat::zip;
    };
    // On Linux a backslash or a colon is an ordinary character of a name; the same archive
    // unpacked on Windows would climb or name a drive with it, so such names are refused
    // on both systems.
    const std::vector<Case> cases = {
        {"dot-dot", {{E::file, "../../outside/evil", "x"}}},
        {"dot-dot into the VST3 folder", {{E::file, "../../vst3/Kavrel Audio/vise.vst3/evil", "x"}}},
        {"absolute name", {{E::file, outside + "/evil", "x"}}},
        {"absolute name in tar", {{E::file, outside + "/evil", "x"}}, ArchiveFormat::tar},
        {"Windows drive and backslashes", {{E::file, "C:\\outside\\evil", "x"}}},
        {"Windows drive with a slash", {{E::file, "C:/outside/evil", "x"}}},
        {"drive-relative name", {{E::file, "C:evil", "x"}}},
        {"backslash dot-dot", {{E::file, "..\\..\\outside\\evil", "x"}}},
        {"backslash dot-dot inside the bundle", {{E::file, "vise.vst3\\..\\..\\..\\outside\\evil", "x"}}},
        {"hidden stream of a file", {{E::file, "vise.vst3/Contents/Resources/moduleinfo.json:evil", "x"}}},
        {"link whose target uses backslashes", {{E::symlink, "vise.vst3/Contents/up", "..\\..\\..\\outside"}}},
        {"link to a drive", {{E::symlink, "vise.vst3/Contents/sys", "C:\\Windows"}}},
        {"entry through a link to the outside",
         {{E::symlink, "vise.vst3/Contents/out", outside}, {E::file, "vise.vst3/Contents/out/evil", "x"}}},
        {"entry through a climbing link, zip",
         {{E::symlink, "vise.vst3/out", "../../../outside"}, {E::file, "vise.vst3/out/evil", "x"}}},
        {"entry through a link to the VST3 folder, tar",
         {{E::symlink, "v", vst3 + "/Kavrel Audio"}, {E::file, "v/vise.vst3/evil", "x"}}, ArchiveFormat::tar},
        {"link replaced by a file through it",
         {{E::symlink, "vise.vst3/Contents/x86_64-linux/vise.so", outside + "/canary"},
          {E::file, "vise.vst3/Contents/x86_64-linux/vise.so", "overwritten"}},
         ArchiveFormat::tar},
        {"hard link to a file outside", {{E::hardlink, "vise.vst3/h", outside + "/canary"}}, ArchiveFormat::tar},
        {"hard link climbing out", {{E::hardlink, "vise.vst3/h", "../../outside/canary"}}, ArchiveFormat::tar},
        {"fifo", {{E::fifo, "vise.vst3/Contents/pipe", ""}}, ArchiveFormat::tar},
        {"character device", {{E::char_device, "vise.vst3/Contents/null", ""}}, ArchiveFormat::tar},
    };
    const auto before = snapshot(dir_.path());
    for (const auto& c : cases) {
        EXPECT_EQ(install(hostile(c.extra, c.format)), "cannot unpack the download") << c.why;
        EXPECT_EQ(snapshot(dir_.path()), before) << c.why;  // vise 1.0.0 in place, no work folder, canary intact
    }
    // The same bundle without the hostile entries installs: the refusals were theirs.
    EXPECT_EQ(install(hostile({})), "VST3 2.0.0");
}

TEST_F(ArchiveAttack, BombsAreRefusedBeforeTheyFillTheDisk) {
    // 300 MiB of zeros packs into well under a megabyte: past the floor of 256 MiB and 100
    // times the archive's size.
    const std::uint64_t big = std::uint64_t{300} << 20;
    struct Case {
        const char* why;
        std::vector<ArchiveEntry> extra;
        ArchiveFormat format = ArchiveFormat::zip;
    };
    std::vector<ArchiveEntry> many;
    for (int i = 0; i < 6; ++i)
        many.push_back({E::file, "vise.vst3/Contents/Resources/part" + std::to_string(i), "", 0, big / 6});
    const std::vector<Case> cases = {
        {"one huge file", {{E::file, "vise.vst3/Contents/Resources/huge", "", 0, big}}},
        {"many files that add up", many},
    };
    const auto before = snapshot(dir_.path());
    for (const auto& c : cases) {
        const auto release = hostile(c.extra, c.format);
        ASSERT_LT(release.size * 100, big) << c.why;
        EXPECT_EQ(install(release), "cannot unpack the download") << c.why;
        EXPECT_EQ(snapshot(dir_.path()), before) << c.why;
    }
}

TEST(UnpackLimit, IsAGenerousMultipleOfTheArchive) {
    EXPECT_EQ(krl::unpacked_size_limit(0), 256u << 20);
    EXPECT_EQ(krl::unpacked_size_limit(1 << 20), 256u << 20);
    EXPECT_EQ(krl::unpacked_size_limit(std::uint64_t{10} << 20), std::uint64_t{1000} << 20);
    EXPECT_EQ(krl::unpacked_size_limit(UINT64_MAX / 50), UINT64_MAX);
}

// ---------------------------------------------------------------------------------------
// Downloads that never end or stall

TEST(EndlessDownload, StopsFarPastTheReleaseSizeInsteadOfFillingTheDisk) {
    HostileServer server;
    krl::test::ScratchDir dir;
    for (const std::string path : {"/endless", "/announces-too-much"}) {
        krl::Release release;
        release.url = server.url(path);
        release.sha256 = sha256_hex("");
        release.size = 100000;
        const auto file = dir / (path.substr(1) + ".zip");
        std::string error;
        try {
            krl::download_release(release, file, {});
        } catch (const krl::CommandError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, "download failed (the file is far larger than the release says)") << path;
        EXPECT_LE(fs::exists(file) ? fs::file_size(file) : 0, krl::download_size_limit(release.size)) << path;
    }
    // An announced length that is too large is refused before the file is even made.
    EXPECT_FALSE(fs::exists(dir / "announces-too-much.zip"));
    EXPECT_EQ(krl::download_size_limit(1000), 2000u + (64u << 20));
    EXPECT_EQ(krl::download_size_limit(UINT64_MAX / 2), UINT64_MAX);
}

TEST_F(ArchiveAttack, EndlessPluginDownloadLeavesNoWorkFolder) {
    krl::Release release = server_.serve("unused", "x");
    release.url = server_.url("/endless");
    const auto before = snapshot(dir_.path());
    EXPECT_EQ(install(release), "download failed (the file is far larger than the release says)");
    EXPECT_EQ(snapshot(dir_.path()), before);
}

// ---------------------------------------------------------------------------------------
// The manager's own update, against a copy of krl that can replace itself

const std::string kInstaller = "#!/bin/sh\necho ran > \"$KRL_FAKE_INSTALLER_LOG\"\n";

class UpdateAttack : public ::testing::Test {
protected:
    void SetUp() override {
        server_.server().Get("/v1/app", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(answer_, "application/json");
        });
        server_.server().Get("/files/setup", [this](const httplib::Request&, httplib::Response& res) {
            ++downloads_;
            res.set_content(kInstaller, "application/octet-stream");
        });
        server_.server().Get("/files/endless", [this](const httplib::Request&, httplib::Response& res) {
            ++downloads_;
            res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
                static const std::string block(1 << 16, '#');
                return sink.write(block.data(), block.size());
            });
        });
        server_.server().Get("/files/huge", [this](const httplib::Request&, httplib::Response& res) {
            ++downloads_;
            res.set_content_provider(std::uint64_t{600} << 20, "application/octet-stream",
                                     [](size_t, size_t, httplib::DataSink& sink) {
                                         static const std::string block(1 << 16, '#');
                                         return sink.write(block.data(), block.size());
                                     });
        });
        server_.server().Get("/files/stall", [this](const httplib::Request&, httplib::Response& res) {
            ++downloads_;
            res.set_content_provider(kInstaller.size() * 2, "application/octet-stream",
                                     [this](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset == 0) return sink.write(kInstaller.data(), kInstaller.size());
                                         std::unique_lock lock(mutex_);
                                         released_.wait_for(lock, std::chrono::seconds(100), [this] { return done_; });
                                         return false;
                                     });
        });
        server_.start();
        fs::create_directories(dir_ / "app");
        fs::create_directories(dir_ / "tmp");
        fs::copy_file(krl::test::built_program("krl"), dir_ / "app/krl");
        write_file(dir_ / "app/uninstall", "");
        krl::test::use_runtime_dir(env_, dir_ / "run");
        env_.set("KRL_SERVER", server_.url())
            .set("KRL_SESSION_FILE", (dir_ / "session.json").string())
            .set("TMPDIR", (dir_ / "tmp").string())
            .set("KRL_UPDATE_KEY", krl::encode_hex(key_.public_key))
            .set("KRL_FAKE_INSTALLER_LOG", (dir_ / "ran.log").string());
    }
    void TearDown() override {
        std::lock_guard lock(mutex_);
        done_ = true;
        released_.notify_all();
    }

    json release(const std::string& version, const std::string& platform = "linux",
                 const std::string& path = "/files/setup") const {
        const auto sha = sha256_hex(kInstaller);
        return {{"version", version},         {"platform", platform}, {"url", server_.url() + path},
                {"sha256", sha},              {"size", kInstaller.size()},
                {"signature", signature(key_, version, platform, sha)}};
    }
    static std::string signature(const krl::UpdateKeyPair& key, const std::string& version,
                                 const std::string& platform, const std::string& sha) {
        return krl::sign_update(key.private_key, krl::update_message(krl::update_label(), version, platform, sha));
    }

    void offer(const std::vector<json>& releases) { answer_ = json{{"releases", releases}}.dump(); }

    krl::test::ProcessResult self_update() {
        return krl::test::run_program({(dir_ / "app/krl").string(), "invoke", "self_update"});
    }

    // Nothing downloaded, no update folder, no installer started.
    void expect_nothing_happened(const std::string& why) {
        EXPECT_EQ(downloads_, 0) << why;
        EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << why;
        EXPECT_FALSE(fs::exists(dir_ / "ran.log")) << why;
    }

    krl::test::ScratchDir dir_;
    krl::test::EnvGuard env_;
    krl::test::LoopbackServer server_;
    krl::UpdateKeyPair key_ = krl::generate_update_key_pair();
    std::string answer_;
    std::atomic<int> downloads_{0};
    std::mutex mutex_;
    std::condition_variable released_;
    bool done_ = false;
};

TEST_F(UpdateAttack, ForgedMixedAndRolledBackReleasesRunNothing) {
    const std::string not_signed = "the update is not signed by Kavrel: not installed";
    const std::string newest = "this is the newest version";
    const std::string strange = "the server sent a strange download address";
    const auto other_key = krl::generate_update_key_pair();
    const auto sha = sha256_hex(kInstaller);
    const std::string port = std::to_string(server_.port());
    const auto with = [](json r, const std::string& member, const json& value) {
        r[member] = value;
        return r;
    };
    json without_signature = release("0.5.0");
    without_signature.erase("signature");
    struct Case {
        const char* why;
        std::vector<json> releases;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no signature member", {without_signature}, not_signed},
        {"signed with another key", {with(release("0.5.0"), "signature", signature(other_key, "0.5.0", "linux", sha))},
         not_signed},
        {"128 hex digits that are no signature", {with(release("0.5.0"), "signature", std::string(128, 'a'))},
         not_signed},
        {"the signature of the Windows release on the Linux one",
         {with(release("0.5.0"), "signature", release("0.5.0", "windows")["signature"])}, not_signed},
        {"the signature of an older release on a newer version",
         {with(release("0.5.0"), "signature", release("0.4.11")["signature"])}, not_signed},
        {"a signed release's signature on another file",
         {with(release("0.5.0"), "sha256", sha256_hex("#!/bin/sh\necho evil\n"))}, not_signed},
        {"a signed older release (rollback)", {release("0.4.9"), release("0.3.99")}, newest},
        {"the running version again", {release("0.4.10"), release("0.4.10.0")}, newest},
        {"a signed release of another platform", {release("9.0.0", "windows"), release("9.0.0", "macos")}, newest},
        {"a user name that looks like the loopback port",
         {with(release("0.5.0"), "url", "http://127.0.0.1:" + port + "@localhost:" + port + "/files/setup")}, strange},
        {"another loopback name", {with(release("0.5.0"), "url", "http://localhost:" + port + "/files/setup")}, strange},
        {"IPv6 loopback", {with(release("0.5.0"), "url", "http://[::1]:" + port + "/files/setup")}, strange},
        {"a host that begins like the loopback address",
         {with(release("0.5.0"), "url", "http://127.0.0.1." + port + ".example/files/setup")}, strange},
        {"a local file", {with(release("0.5.0"), "url", "file:///bin/sh")}, strange},
        {"no scheme", {with(release("0.5.0"), "url", "//127.0.0.1:" + port + "/files/setup")}, strange},
    };
    for (const auto& c : cases) {
        offer(c.releases);
        const auto run = self_update();
        EXPECT_EQ(run.status, 1) << c.why;
        EXPECT_EQ(run.err, c.error + "\n") << c.why;
        expect_nothing_happened(c.why);
    }
    // The untouched release goes through, so each refusal above was down to its change.
    offer({release("0.5.0")});
    const auto run = self_update();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(downloads_, 1);
}

TEST_F(UpdateAttack, EndlessInstallerDownloadIsCutOffAndNothingRuns) {
    offer({release("0.5.0", "linux", "/files/endless")});
    const auto run = self_update();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "download failed (the file is far larger than the release says)\n");
    EXPECT_EQ(downloads_, 1);
    EXPECT_FALSE(fs::exists(dir_ / "run/kavrel-plugins-manager-update"));  // gone with the partial file
    EXPECT_FALSE(fs::exists(dir_ / "ran.log"));
}

// The release's size is not signed: a genuine release replayed with a huge size still gets
// no more than the fixed ceiling (a body that never ends is cut there: download_test), and
// a body announced beyond it is refused before a byte is written.
TEST_F(UpdateAttack, InstallerDownloadHasAFixedCeilingWhateverTheSizeSays) {
    EXPECT_EQ(krl::installer_download_ceiling(), std::uint64_t{512} << 20);
    json replayed = release("0.5.0", "linux", "/files/huge");
    replayed["size"] = std::uint64_t{1000000000000000};
    offer({replayed});
    const auto run = self_update();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "download failed (the file is larger than 512 MiB)\n");
    EXPECT_EQ(downloads_, 1);
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
    EXPECT_FALSE(fs::exists(dir_ / "ran.log"));
}

// Takes the full 60 seconds of silence that ends a stalled transfer (with resuming off:
// the stall itself is the subject, not the tries again that would follow it).
TEST_F(UpdateAttack, ServerThatStallsMidBodyIsGivenUpAfterAMinute) {
    env_.set("KRL_DOWNLOAD_RETRIES", "0");
    offer({release("0.5.0", "linux", "/files/stall")});
    const auto started = std::chrono::steady_clock::now();
    const auto run = self_update();
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("download failed (", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("60 seconds"), std::string::npos) << run.err;
    EXPECT_GE(waited, std::chrono::seconds(59));
    EXPECT_FALSE(fs::exists(dir_ / "run/kavrel-plugins-manager-update"));
    EXPECT_FALSE(fs::exists(dir_ / "ran.log"));
}

// ---------------------------------------------------------------------------------------
// Answers shaped to exhaust memory, through krl as the page's commands (their peak memory
// and time: bench/answers.sh)

TEST(HostileAnswers, DeepAndWideAnswersCostTheirLengthAndGiveTheUsualTexts) {
    krl::test::ScratchDir dir;
    krl::test::EnvGuard env;
    krl::test::LoopbackServer server;
    std::mutex mutex;
    std::string body;
    int status = 200;
    const auto answer = [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex);
        res.status = status;
        res.set_content(body, "application/json");
    };
    server.server().Get("/v1/products", answer);
    server.server().Get("/v1/app", answer);
    server.server().Post("/v1/auth/verify", answer);
    server.server().Post("/v1/auth/start", answer);
    server.start();
    env.set("KRL_SERVER", server.url())
        .set("KRL_SESSION_FILE", (dir / "session.json").string())
        .set("KRL_VST3_ROOT", (dir / "vst3").string())
        .unset("KRL_VST3_DIR")
        .unset("KRL_AU_DIR");

    const auto zeros_of = [](std::size_t count) {
        std::string list = "0";
        for (std::size_t i = 1; i < count; ++i) list += ",0";
        return list;
    };
    const std::string deep(1 << 20, '[');
    std::string zeros = "0";
    while (zeros.size() < (1u << 20)) zeros += ",0";
    const std::string too_deep = "nesting deeper than 64 levels";
    const std::string verify = R"({"code":"123456","email":"a@b.c"})";
    const std::string empty_record =
        R"({"category":"","description":"","history":[],"id":"","installed":{"au":null,"vst3":null},"latest":null,"name":""})";
    struct Case {
        const char* command;
        std::string args, body;
        int status;
        int exit_status;
        std::string expected;  // the start of the output (success) or of the error text
        std::string contains;  // further, somewhere in it
    };
    const std::vector<Case> cases = {
        {"products", "{}", deep, 200, 1, "Failed to read JSON: ", too_deep},
        {"app_update", "{}", deep, 200, 1, "Failed to read JSON: ", too_deep},
        {"sign_in", verify, deep, 200, 1, "Failed to read JSON: ", too_deep},
        {"send_code", R"({"email":"a@b.c"})", deep, 400, 1, "server error 400\n", ""},
        {"app_update", "{}", R"({"releases":[)" + zeros + "]}", 200, 0, "null\n", ""},
        {"sign_in", verify, "[" + zeros + "]", 200, 1, "no token\n", ""},
        // The reading rules still give a record for each element that is not an object.
        {"products", "{}", R"({"products":[0,{},[]]})", 200, 0,
         R"({"email":"a@b.c","products":[)" + empty_record + "," + empty_record + "," + empty_record + "]}\n", ""},
        // ... but only up to a number no real catalogue comes near.
        {"products", "{}", R"({"products":[)" + zeros_of(100000) + "]}", 200, 0, R"({"email":"a@b.c","products":[)", ""},
        {"products", "{}", R"({"products":[)" + zeros_of(100001) + "]}", 200, 1,
         "Failed to read JSON: the catalogue lists more than 100000 products\n", ""},
        {"products", "{}", R"({"products":[)" + zeros_of(100000) + R"(],"products":[0]})", 200, 0,
         R"({"email":"a@b.c","products":[)" + empty_record + "]}\n", ""},
    };
    for (const auto& c : cases) {
        krl::save_session({server.url(), "a@b.c", "t"});
        {
            std::lock_guard lock(mutex);
            body = c.body;
            status = c.status;
        }
        const auto run = krl::test::run_program({krl::test::built_program("krl").string(), "invoke", c.command, c.args});
        const std::string& said = run.status == 0 ? run.out : run.err;
        EXPECT_EQ(run.status, c.exit_status) << c.command << ": " << run.err.substr(0, 200);
        EXPECT_EQ(said.substr(0, c.expected.size()), c.expected) << c.command << ": " << said.substr(0, 200);
        EXPECT_NE(said.find(c.contains), std::string::npos) << c.command << ": " << said.substr(0, 200);
    }
}

// ---------------------------------------------------------------------------------------
// Ids and names from the page, through krl as the page's commands

class PageInputAttack : public ::testing::Test {
protected:
    void SetUp() override {
        roaming_ = dir_ / "roaming";
        home_ = dir_ / "home";
        // What belongs to the vendor, and what lies right beside it.
        write_file(roaming_ / "Kavrel/JSFX/vise-ui-scale.txt", "v");
        write_file(roaming_ / "Kavrel/JSFX/other.txt", "o");
        write_file(roaming_ / "Kavrel/vise/prefs.json", "p");
        write_file(roaming_ / "Kavrel.prefs", "neighbour");
        write_file(roaming_ / "OtherVendor/vise.prefs", "neighbour");
        write_file(home_ / ".vst3/presets/Kavrel/vise/a.vstpreset", "p");
        write_file(home_ / ".vst3/presets/Other/x.vstpreset", "neighbour");
        write_file(dir_ / "vst3/Kavrel Audio/other.vst3/Contents/Resources/moduleinfo.json", R"({"Version":"1"})");
        write_file(dir_ / "vst3/Kavrel Audio.vst3/Contents/x", "neighbour");
        write_file(dir_ / "vst3/Elsewhere/vise.vst3/Contents/x", "neighbour");
        write_file(dir_ / "etc/passwd", "neighbour");
        fs::create_directories(dir_ / "tmp");
        archive_ = krl::test::archive_bytes(krl::test::bundle_entries("vise", "1.0.0"));
        server_.server().Get("/release.zip", [this](const httplib::Request&, httplib::Response& res) {
            ++downloads_;
            res.set_content(archive_, "application/zip");
        });
        server_.start();
        krl::test::use_runtime_dir(env_, own_ / "run");  // the install locks, outside the folders watched
        env_.set("APPDATA", roaming_.string())
            .set("HOME", home_.string())
            .set("TMPDIR", (dir_ / "tmp").string())
            .set("KRL_VST3_ROOT", (dir_ / "vst3").string())
            .unset("KRL_VST3_DIR")
            .unset("KRL_AU_DIR");
    }

    // Runs a command through krl with the id (and name) written into the JSON by the JSON
    // writer, so NUL and control characters arrive as \u escapes.
    krl::test::ProcessResult invoke(const std::string& command, const std::string& product,
                                    const std::optional<std::string>& name = std::nullopt) {
        json args = {{"product", product}};
        if (name) args["name"] = *name;
        if (command == "install")
            args["release"] = {{"version", "1.0.0"}, {"platform", "linux"}, {"url", server_.url() + "/release.zip"},
                               {"sha256", sha256_hex(archive_)}, {"size", archive_.size()}};
        return krl::test::run_program({krl::test::built_program("krl").string(), "invoke", command,
                                       args.dump(-1, ' ', false, json::error_handler_t::replace)});
    }

    // True when the path lies in one of the vendor's own folders.
    bool in_vendor_folders(const fs::path& path) const {
        const auto text = path.lexically_normal().string();
        for (const auto& folder : {roaming_ / "Kavrel/", home_ / ".vst3/presets/Kavrel/", dir_ / "vst3/Kavrel Audio/"})
            if (text.rfind(folder.string(), 0) == 0 && text.find("/../") == std::string::npos) return true;
        return false;
    }

    krl::test::ScratchDir dir_;
    krl::test::ScratchDir own_;
    krl::test::EnvGuard env_;
    krl::test::LoopbackServer server_;
    fs::path roaming_, home_;
    std::string archive_;
    std::atomic<int> downloads_{0};
};

TEST_F(PageInputAttack, IdsThatAreNoPlainNameAreNoSuchProduct) {
    const std::vector<std::string> ids = {
        "", ".", "..", "../vise", "../../etc", "/etc", "vise/../../etc", "a/b", "a\\b", "..\\..\\etc", "C:", "C:\\etc",
        "vise:stream", std::string("vise\0/../../etc", 15), std::string(256, 'v'), std::string(100000, '.'),
    };
    const auto before = snapshot(dir_.path());
    for (const auto& id : ids) {
        const std::string shown = id.substr(0, 40);
        for (const auto& command : {"install", "uninstall", "prefs_files", "delete_prefs"}) {
            const auto run = invoke(command, id, command[0] == 'i' || command[0] == 'u' ? std::nullopt
                                                                                         : std::optional<std::string>("Vise"));
            EXPECT_EQ(run.status, 1) << command << " " << shown;
            EXPECT_EQ(run.err, "no such product\n") << command << " " << shown;
        }
    }
    EXPECT_EQ(downloads_, 0);
    EXPECT_EQ(snapshot(dir_.path()), before);
}

// Unusual names that are still plain names get the ordinary results, inside the vendor's
// folders only.
TEST_F(PageInputAttack, ControlCharactersAndOddNamesStayInsideTheVendorsFolders) {
    const std::vector<std::string> ids = {"vise\n", "\x01", "vi\x7fse", " .. ", "...", "-rf", "*", "vise.vst3",
                                          std::string(200, 'a')};
    const auto before = snapshot(dir_.path());
    for (const auto& id : ids) {
        auto run = invoke("install", id);
        EXPECT_EQ(run.status, 1) << id;
        EXPECT_EQ(run.err, "the download has no " + id + " plug-in\n") << id;
        run = invoke("uninstall", id);
        EXPECT_EQ(run.out, "[]\n") << id << run.err;
        run = invoke("prefs_files", id, "");
        ASSERT_EQ(run.status, 0) << id << run.err;
        for (const auto& path : json::parse(run.out)) EXPECT_TRUE(in_vendor_folders(path.get<std::string>())) << path;
    }
    EXPECT_EQ(snapshot(dir_.path()), before);

    // Names are only matched against the vendor's JSFX entries: whatever the name, what is
    // deleted lies in the vendor's folders, and the neighbours stay.
    const std::vector<std::string> names = {"",     "../..",  "/",    "..\\..", "*",   std::string("\0", 1),
                                            "\x1b[2J", "Kavrel", "vise", "JSFX",   "prefs", std::string(100000, 'V')};
    for (const auto& name : names) {
        const auto run = invoke("delete_prefs", "vise", name);
        ASSERT_EQ(run.status, 0) << name.substr(0, 20) << run.err;
        for (const auto& path : json::parse(run.out)) {
            EXPECT_TRUE(in_vendor_folders(path.get<std::string>())) << path;
        }
    }
    EXPECT_EQ(read_file(roaming_ / "Kavrel.prefs"), "neighbour");
    EXPECT_EQ(read_file(roaming_ / "OtherVendor/vise.prefs"), "neighbour");
    EXPECT_EQ(read_file(home_ / ".vst3/presets/Other/x.vstpreset"), "neighbour");
    EXPECT_EQ(read_file(dir_ / "vst3/Kavrel Audio.vst3/Contents/x"), "neighbour");
    EXPECT_EQ(read_file(dir_ / "vst3/Elsewhere/vise.vst3/Contents/x"), "neighbour");
    EXPECT_EQ(read_file(dir_ / "etc/passwd"), "neighbour");
    EXPECT_FALSE(fs::exists(roaming_ / "Kavrel/JSFX/vise-ui-scale.txt"));  // the vendor's item did go
    EXPECT_TRUE(fs::exists(roaming_ / "Kavrel/JSFX/other.txt"));             // "prefs", "JSFX" match no entry
}

// Another account that may write in the same vendor folder plants links and other entries
// where this program writes or reads. Nothing it plants is followed, emptied or waited on.
TEST(SharedFolderAttack, TheWriteTestNeitherFollowsNorFailsOnWhatIsPlanted) {
    krl::test::ScratchDir dir;
    const auto folder = dir / "Kavrel Audio";
    write_file(dir / "mine" / "private.txt", "precious");
    fs::create_directories(folder);
    // The name the write test would take if it were predictable, and the same with anything after it.
    const std::string name = ".kavrel-write-test-" + std::to_string(krl::platform::process_id());
    fs::create_symlink(dir / "mine" / "private.txt", folder / name);
    EXPECT_TRUE(krl::can_write(folder));
    EXPECT_EQ(read_file(dir / "mine" / "private.txt"), "precious");
    fs::remove(folder / name);
    fs::create_directories(folder / name / "blocker");
    EXPECT_TRUE(krl::can_write(folder));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{name});  // the test's own file is gone again
}

TEST(SharedFolderAttack, CopyingIntoPlaceNeverWritesThroughALink) {
    krl::test::ScratchDir dir;
    write_file(dir / "mine" / "private.txt", "precious");
    write_file(dir / "stage" / "v.vst3" / "Contents" / "file", "plug-in");
    fs::create_directories(dir / "plugins");
    fs::create_symlink(dir / "mine" / "private.txt", dir / "plugins" / "file");
    EXPECT_NE(krl::platform::copy_file(dir / "stage" / "v.vst3" / "Contents" / "file", dir / "plugins" / "file").value(), 0);
    fs::create_directory_symlink(dir / "mine", dir / "plugins" / "v.vst3");
    EXPECT_TRUE(krl::copy_tree(dir / "stage" / "v.vst3", dir / "plugins" / "v.vst3"));
    EXPECT_EQ(read_file(dir / "mine" / "private.txt"), "precious");
    EXPECT_FALSE(fs::exists(dir / "mine" / "Contents"));
}

#ifndef _WIN32
// Version files that are links to devices, fifos or huge files: the list reads them as no
// version, at once, without taking the memory.
TEST(SharedFolderAttack, VersionFilesThatAreNoPlainSmallFilesNameNoVersion) {
    krl::test::ScratchDir dir;
    const auto plist = [&](const std::string& bundle) { return dir / bundle / "Contents" / "Info.plist"; };
    const auto info = [&](const std::string& bundle) {
        return dir / bundle / "Contents" / "Resources" / "moduleinfo.json";
    };
    for (const char* b : {"zero.vst3", "fifo.vst3", "fifo-info.vst3", "huge.vst3", "linked.vst3"})
        write_file(info(b).parent_path() / "other", "");
    fs::create_symlink("/dev/zero", plist("zero.vst3"));
    ASSERT_EQ(::mkfifo(plist("fifo.vst3").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo(info("fifo-info.vst3").c_str(), 0644), 0);
    {
        // Sparse: 64 MiB that take no room, a property list in its first bytes.
        write_file(plist("huge.vst3"), "<plist><dict><key>CFBundleShortVersionString</key><string>6.6</string></dict></plist>");
        fs::resize_file(plist("huge.vst3"), 64u << 20);
        write_file(info("huge.vst3"), R"({"Version": "3.0"})");
    }
    write_file(dir / "elsewhere.json", R"({"Version": "9.9"})");
    fs::create_symlink(dir / "elsewhere.json", info("linked.vst3"));

    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"zero.vst3", std::nullopt},
        {"fifo.vst3", std::nullopt},
        {"fifo-info.vst3", std::nullopt},
        {"huge.vst3", "3.0"},  // the list that cannot be read counts as none: moduleinfo.json decides
        {"linked.vst3", std::nullopt},
    };
    for (const auto& [bundle, version] : cases) {
        auto reading = std::async(std::launch::async, [&, b = bundle] { return krl::installed_version(dir / b); });
        if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Let a reader stuck on a fifo go, so that the test can end.
            for (const auto& fifo : {plist("fifo.vst3"), info("fifo-info.vst3")})
                ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
            ADD_FAILURE() << bundle << ": reading the version did not end";
            continue;
        }
        EXPECT_EQ(reading.get(), version) << bundle;
    }
}
#endif

}  // namespace

namespace {

// True when the text can go to a terminal as it is: no control character but line feeds,
// no C1 control (which some terminals take as the start of a sequence), no mark that
// reorders or breaks lines.
bool safe_for_terminal(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte < 0x20 && byte != '\n') || byte == 0x7F) return false;
        const std::string_view rest = std::string_view(text).substr(i);
        if (byte == 0xC2 && rest.size() > 1 && static_cast<unsigned char>(rest[1]) <= 0x9F) return false;
        for (const std::string_view mark : {"\u202E", "\u2066", "\u2028", "\u200F"})
            if (rest.starts_with(mark)) return false;
    }
    return true;
}

// What the server names and says reaches people through krl's friendly commands; none of
// it may drive the terminal: set its title, write the clipboard (OSC 52), clear the screen
// or forge rows of the table. `krl invoke` keeps the exact text.
TEST(TerminalAttack, ServerTextsReachTheTerminalWithoutTheirControlCharacters) {
    const std::vector<std::string> names = {
        "Title\x1b]0;owned\x07",
        "Clipboard\x1b]52;c;ZXZpbA==\x1b\\",
        "Clear\x1b[2J\x1b[H",
        "Row\nFake (fake)  9.9.9  -  up to date",
        "C1\xC2\x9B" "31m red",
        "Order\u202Eexe.txt",
        "Bell\x07\x7f\r",
    };
    json products = json::array();
    for (std::size_t i = 0; i < names.size(); ++i)
        products.push_back({{"id", "p" + std::to_string(i)},
                            {"name", names[i]},
                            {"releases", json::array({{{"version", "1.0\x1b[2J"},
                                                       {"platform", "linux"},
                                                       {"url", "http://127.0.0.1:1/p.zip"},
                                                       {"sha256", "AB"},
                                                       {"size", 10}}})}});
    const std::string message = "wrong\x1b]52;c;ZXZpbA==\x07 code\x1b[2J\nkrl: forged line";
    krl::test::LoopbackServer server;
    server.server().Get("/v1/products", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(json{{"products", products}}.dump(), "application/json");
    });
    server.server().Post("/v1/auth/start", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{}", "application/json");
    });
    server.server().Post("/v1/auth/verify", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 400;
        res.set_content(json{{"detail", {{"message", message}}}}.dump(), "application/json");
    });
    server.start();
    krl::test::ScratchDir dir;
    krl::test::EnvGuard env;
    env.set("KRL_SERVER", server.url())
        .set("KRL_SESSION_FILE", (dir / "session.json").string())
        .set("KRL_VST3_ROOT", (dir / "vst3").string())
        .unset("KRL_VST3_DIR")
        .unset("KRL_AU_DIR");
    write_file(dir / "session.json",
               json{{"server", server.url()}, {"email", "me\x1b[2J@x.org"}, {"token", "t"}}.dump());
    const auto krl = krl::test::built_program("krl").string();

    const auto table = krl::test::run_program({krl, "products"});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_TRUE(safe_for_terminal(table.out)) << table.out;
    // A heading, one row per product and the closing line: no forged row.
    EXPECT_EQ(std::count(table.out.begin(), table.out.end(), '\n'), static_cast<long>(names.size() + 2)) << table.out;
    EXPECT_NE(table.out.find("Title\uFFFD]0;owned\uFFFD (p0)"), std::string::npos) << table.out;

    const auto exact = krl::test::run_program({krl, "invoke", "products"});
    ASSERT_EQ(exact.status, 0) << exact.err;
    const auto listed = json::parse(exact.out)["products"];
    ASSERT_EQ(listed.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(listed[i]["name"], names[i]);

    const auto signing_in = krl::test::run_program({krl, "sign-in", "me@x.org"}, "123456\n");
    EXPECT_EQ(signing_in.status, 1);
    EXPECT_TRUE(safe_for_terminal(signing_in.err)) << signing_in.err;
    EXPECT_NE(signing_in.err.find("krl: wrong\uFFFD]52;c;ZXZpbA==\uFFFD code"), std::string::npos) << signing_in.err;
    const auto exact_error = krl::test::run_program({krl, "invoke", "sign_in", R"({"code":"123456","email":"me@x.org"})"});
    EXPECT_EQ(exact_error.err, message + "\n");
}

}  // namespace
