// Installs meeting faults of the world around them, through the real krl: a server that
// hangs up mid-download, a full disk, the program killed mid-install, two installs at once.
// After each the installed plug-in is the one from before (or the new one, complete), and
// no work folder is left behind.
//
// Covered elsewhere: a read-only VST3 folder with the consent refused
// (elevated_install_test: ConsentRefusedChangesNothing, WithAFixedFolderOnlyTheCopyIsElevated);
// failed updates by checksum, 404, bad and hostile archives, and a bundle that cannot be
// copied into place (install_test: FailuresLeaveThePluginFolderAsItWas,
// CopiesAcrossFileSystemsAndPutsTheOldBundleBackWhenThatFails).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <unistd.h>

#include "manager/install/plugin_folders.hpp"
#include "support/archive_maker.hpp"
#include "support/digest.hpp"
#include "support/folder_snapshot.hpp"
#include "support/started_program.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using krl::test::read_file;
using krl::test::write_file;
using E = krl::test::ArchiveEntry;

using krl::test::sha256_hex;
using krl::test::noise;
using krl::test::start_program;
using krl::test::folder_snapshot;

// A small tmpfs mounted for one test and unmounted however the test ends.
class SmallDisk {
public:
    SmallDisk(const fs::path& where, const std::string& size) : path_(where) {
        fs::create_directories(where);
        const auto run = krl::test::run_program({"mount", "-t", "tmpfs", "-o", "size=" + size + ",mode=0755", "tmpfs",
                                                 where.string()});
        mounted_ = run.status == 0;
        error_ = run.err;
    }
    ~SmallDisk() {
        if (mounted_) krl::test::run_program({"umount", path_.string()});
    }
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

private:
    fs::path path_;
    bool mounted_ = false;
    std::string error_;
};

class FaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& s = server_.server();
        s.Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            res.set_content(file(req.matches[1]), "application/zip");
        });
        // Announces the whole file, sends half of it and hangs up.
        s.Get(R"(/cut/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            const auto bytes = std::make_shared<std::string>(file(req.matches[1]));
            res.set_content_provider(bytes->size(), "application/zip",
                                     [bytes](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset > 0) return false;
                                         return sink.write(bytes->data(), bytes->size() / 2);
                                     });
        });
        // Sends the first block and then nothing until the test lets it go.
        s.Get(R"(/stall/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            const auto bytes = std::make_shared<std::string>(file(req.matches[1]));
            res.set_content_provider(bytes->size(), "application/zip",
                                     [this, bytes](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset == 0) return sink.write(bytes->data(), 65536);
                                         std::unique_lock lock(mutex_);
                                         changed_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
                                         return false;
                                     });
        });
        // Answers only once two requests have arrived, so that both are under way at once.
        // (arrived_ counts up for good; each pair of requests goes on at the next even count.)
        s.Get(R"(/together/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::unique_lock lock(mutex_);
                const int pair_complete = (arrived_ / 2 + 1) * 2;
                ++arrived_;
                changed_.notify_all();
                changed_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_ >= pair_complete; });
            }
            res.set_content(file(req.matches[1]), "application/zip");
        });
        server_.start();
        tmp_ = dir_ / "tmp";
        fs::create_directories(tmp_);
        krl::test::use_runtime_dir(env_, dir_ / "run");
        env_.set("TMPDIR", tmp_.string())
            .set("KRL_VST3_ROOT", (dir_ / "vst3").string())
            .unset("KRL_VST3_DIR")
            .unset("KRL_AU_DIR");
    }

    void TearDown() override {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    fs::path folder() const { return dir_ / "vst3" / "Kavrel Audio"; }

    // The work folder of an install run by process `pid`,
    // "kavrel-plugins-manager-<pid>-<random part>", or an empty path while there is none.
    fs::path work_folder_of(pid_t pid) const {
        const std::string prefix = "kavrel-plugins-manager-" + std::to_string(pid) + "-";
        for (const auto& e : fs::directory_iterator(tmp_))
            if (e.path().filename().string().rfind(prefix, 0) == 0) return e.path();
        return fs::path();
    }

    // The archive a krl process is downloading, once its first bytes are on disk (waits up
    // to 30 s); empty when it never began.
    fs::path download_of(pid_t pid) const {
        for (int i = 0; i < 3000; ++i) {
            const auto work = work_folder_of(pid);
            std::error_code ec;
            if (!work.empty() && fs::file_size(work / "release.zip", ec) > 0 && !ec) return work / "release.zip";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return fs::path();
    }

    std::string file(const std::string& name) {
        std::lock_guard lock(mutex_);
        return files_[name];
    }

    // Serves the archive under /files/, /cut/, /stall/ and /together/; `route` picks the
    // address the release names.
    json release(const std::string& name, const std::vector<krl::test::ArchiveEntry>& entries,
                 const std::string& version, const std::string& route = "files") {
        const auto bytes = krl::test::archive_bytes(entries);
        {
            std::lock_guard lock(mutex_);
            files_[name] = bytes;
        }
        return {{"version", version},
                {"platform", "linux"},
                {"url", server_.url() + "/" + route + "/" + name},
                {"sha256", sha256_hex(bytes)},
                {"size", bytes.size()}};
    }

    std::vector<std::string> install_command(const std::string& product, const json& release) const {
        return {krl::test::built_program("krl").string(), "invoke", "install",
                json{{"product", product}, {"release", release}}.dump()};
    }

    krl::test::ProcessResult install(const std::string& product, const json& release) {
        return krl::test::run_program(install_command(product, release));
    }

    void install_first_version() {
        const auto run = install("vise", release("v1.zip", krl::test::bundle_entries("vise", "1.0.0"), "1.0.0"));
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_EQ(krl::installed_version(folder() / "vise.vst3"), "1.0.0");
    }

    // A newer vise whose bundle holds one more file. (Not zeros: those may be written as
    // holes that take no room.)
    std::vector<krl::test::ArchiveEntry> bigger_bundle(const std::string& bytes) {
        auto entries = krl::test::bundle_entries("vise", "2.0.0");
        entries.push_back({E::file, "vise.vst3/Contents/Resources/samples.bin", bytes, 0});
        return entries;
    }

    krl::test::ScratchDir dir_;
    krl::test::EnvGuard env_;
    krl::test::LoopbackServer server_;
    fs::path tmp_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::string> files_;
    bool released_ = false;
    int arrived_ = 0;
};

TEST_F(FaultTest, ServerHangingUpMidDownloadLeavesThePreviousVersion) {
    install_first_version();
    const auto before = folder_snapshot(dir_ / "vst3");
    const auto run = install("vise", release("v2.zip", bigger_bundle(noise(400000)), "2.0.0", "cut"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("download failed (", 0), 0u) << run.err;
    EXPECT_EQ(folder_snapshot(dir_ / "vst3"), before);
    EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(FaultTest, FullDiskLeavesThePreviousVersionAndNoWorkFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    install_first_version();
    const auto before = folder_snapshot(dir_ / "vst3");
    const std::string no_space = "No space left on device (os error 28)";
    struct Case {
        const char* why;
        bool temp_on_small_disk;  // otherwise the VST3 root is
        std::vector<krl::test::ArchiveEntry> entries;
        std::string error;  // when the temporary folder is on the small disk
    };
    const std::vector<Case> cases = {
        {"the download does not fit", true, bigger_bundle(noise(3 << 20)), no_space},
        {"the unpacked bundle does not fit", true, bigger_bundle(std::string(3 << 20, 'a')),
         "cannot unpack the download: " + no_space},
        {"the bundle does not fit into the plug-in folder", false, bigger_bundle(std::string(3 << 20, 'a')), ""},
    };
    for (const auto& c : cases) {
        const auto v2 = release("v2.zip", c.entries, "2.0.0");  // made before TMPDIR moves
        const auto small = dir_ / "small";
        SmallDisk disk(small, "2m");
        if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
        krl::test::EnvGuard env;
        if (c.temp_on_small_disk) {
            env.set("TMPDIR", small.string());
        } else {
            // The installed version moves onto the small disk first.
            fs::copy(dir_ / "vst3", small, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            env.set("KRL_VST3_ROOT", small.string());
        }
        const auto installed = c.temp_on_small_disk ? dir_ / "vst3" : small;
        const auto run = install("vise", v2);
        EXPECT_EQ(run.status, 1) << c.why;
        if (c.temp_on_small_disk) {
            EXPECT_EQ(run.err, c.error + "\n") << c.why;
        } else {
            EXPECT_EQ(run.err, "cannot install " + (small / "Kavrel Audio/vise.vst3").string() + ": " + no_space + "\n")
                << c.why;
        }
        EXPECT_EQ(folder_snapshot(installed), before) << c.why;
        EXPECT_TRUE(fs::is_empty(tmp_)) << c.why;
        if (c.temp_on_small_disk) {
            EXPECT_TRUE(fs::is_empty(small)) << c.why;
        }
    }
}

TEST_F(FaultTest, KilledMidInstallTheNextInstallSucceedsAndClearsUp) {
    install_first_version();
    const auto before = folder_snapshot(dir_ / "vst3");
    const auto v2 = release("v2.zip", bigger_bundle(noise(300000)), "2.0.0", "stall");

    auto killed = start_program(install_command("vise", v2), dir_ / "killed");
    ASSERT_GT(killed.pid, 0);
    const fs::path downloading = download_of(killed.pid);
    ASSERT_FALSE(downloading.empty()) << "krl never began the download";
    const fs::path work = downloading.parent_path();
    ASSERT_EQ(kill(killed.pid, SIGKILL), 0);
    const pid_t dead = killed.pid;
    EXPECT_EQ(killed.wait(), -1);
    EXPECT_TRUE(fs::exists(downloading));  // a kill leaves its work folder
    EXPECT_EQ(folder_snapshot(dir_ / "vst3"), before);

    // What a kill between moving the old bundle aside and moving the new one in would
    // leave: the old bundle under its set-aside name, nothing in its place.
    fs::rename(folder() / "vise.vst3", folder() / (".vise.vst3.previous-" + std::to_string(dead)));
    // What must stay: a work folder of a process that still runs, and the update folder.
    const auto alive = tmp_ / ("kavrel-plugins-manager-" + std::to_string(getpid()) + "-tilt");
    write_file(alive / "release.zip", "in use");
    write_file(tmp_ / "kavrel-plugins-manager-update" / "Kavrel-Plugins-Manager-setup", "kept");

    const auto run = install("vise", release("v2b.zip", bigger_bundle(noise(300000)), "2.0.0"));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "[\"VST3 2.0.0\"]\n");
    EXPECT_EQ(krl::installed_version(folder() / "vise.vst3"), "2.0.0");
    EXPECT_FALSE(fs::exists(work));
    EXPECT_EQ(read_file(alive / "release.zip"), "in use");
    EXPECT_TRUE(fs::exists(tmp_ / "kavrel-plugins-manager-update" / "Kavrel-Plugins-Manager-setup"));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"vise.vst3"});
}

TEST_F(FaultTest, TwoInstallsOfDifferentPluginsAtOnce) {
    const auto vise = release("vise.zip", krl::test::bundle_entries("vise", "1.0.0"), "1.0.0", "together");
    const auto tilt = release("tilt.zip", krl::test::bundle_entries("tilt", "3.1.0"), "3.1.0", "together");
    auto first = start_program(install_command("vise", vise), dir_ / "vise");
    auto second = start_program(install_command("tilt", tilt), dir_ / "tilt");
    ASSERT_GT(first.pid, 0);
    ASSERT_GT(second.pid, 0);
    EXPECT_EQ(first.wait(), 0) << read_file(first.err);
    EXPECT_EQ(second.wait(), 0) << read_file(second.err);
    {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(arrived_, 2);
    }
    EXPECT_EQ(read_file(first.out), "[\"VST3 1.0.0\"]\n");
    EXPECT_EQ(read_file(second.out), "[\"VST3 3.1.0\"]\n");
    EXPECT_EQ(krl::installed_version(folder() / "vise.vst3"), "1.0.0");
    EXPECT_EQ(krl::installed_version(folder() / "tilt.vst3"), "3.1.0");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 2);
    EXPECT_TRUE(fs::is_empty(tmp_));
}

// Ctrl-C while the download waits on a stalled server: krl ends at once and says so, and
// the installed plug-in is the one from before.
TEST_F(FaultTest, InterruptedMidDownloadEndsAtOnceAndLeavesThePlugin) {
    install_first_version();
    const auto before = folder_snapshot(dir_ / "vst3");
    const auto v2 = release("v2.zip", bigger_bundle(noise(300000)), "2.0.0", "stall");
    auto run = start_program(install_command("vise", v2), dir_ / "interrupted");
    ASSERT_GT(run.pid, 0);
    ASSERT_FALSE(download_of(run.pid).empty()) << "krl never began the download";
    const auto interrupted = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(run.pid, SIGINT), 0);
    EXPECT_EQ(run.wait(), 130);
    const auto took = std::chrono::steady_clock::now() - interrupted;
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_EQ(read_file(run.err), "krl: interrupted\n");
    EXPECT_EQ(read_file(run.out), "");
    EXPECT_EQ(folder_snapshot(dir_ / "vst3"), before);
    // The download was cancelled, not cut off, so the install cleared up its work folder.
    EXPECT_EQ(work_folder_of(run.pid), fs::path());
}

// Ctrl-C while the new bundle is copied into a plug-in folder on another file system (a
// copy file by file, under its incoming name): the copy is finished and placed, or the old
// bundle stays, never a mixture and nothing left beside it.
TEST_F(FaultTest, InterruptedWhilePlacingFilesLeavesOneWholeVersion) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    SmallDisk disk(dir_ / "vst3", "256m");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
    install_first_version();
    const auto before = folder_snapshot(dir_ / "vst3");
    auto entries = bigger_bundle("x");
    for (int i = 0; i < 3000; ++i)
        entries.push_back({E::file, "vise.vst3/Contents/Resources/many/" + std::to_string(i) + ".bin", noise(16384), 0});
    const std::size_t v2_files = static_cast<std::size_t>(
        std::count_if(entries.begin(), entries.end(), [](const E& e) { return e.kind == E::file; }));
    auto run = start_program(install_command("vise", release("v2.zip", entries, "2.0.0")), dir_ / "placing");
    ASSERT_GT(run.pid, 0);
    const auto incoming = folder() / (".vise.vst3.incoming-" + std::to_string(run.pid));
    bool caught = false;
    for (int i = 0; i < 60000 && !caught; ++i) {
        caught = fs::exists(fs::symlink_status(incoming));
        if (!caught) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ASSERT_TRUE(caught) << "the install never began writing the new bundle: " << read_file(run.err);
    ASSERT_EQ(kill(run.pid, SIGINT), 0);
    EXPECT_EQ(run.wait(), 130) << read_file(run.err);

    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"vise.vst3"});
    const auto version = krl::installed_version(folder() / "vise.vst3");
    if (version == "1.0.0") {
        EXPECT_EQ(folder_snapshot(dir_ / "vst3"), before);
    } else {
        EXPECT_EQ(version, "2.0.0");
        std::size_t files = 0;
        for (fs::recursive_directory_iterator it(folder() / "vise.vst3"), end; it != end; ++it)
            files += it->is_regular_file() ? 1 : 0;
        EXPECT_EQ(files, v2_files);
    }
}

// Two installs of different releases of one plug-in, both downloads under way together: one
// waits for the other to place its bundle and then places its own, so both succeed and the
// bundle is one whole version, never a mix, with nothing set aside left beside it.
TEST_F(FaultTest, TwoInstallsOfTheSamePluginAtOnceLeaveOneWholeVersion) {
    // Unpacked on another file system (a tmpfs /tmp is common), each bundle is copied into
    // place file by file, which makes the two installs overlap for long.
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm to unpack on another file system";
    krl::test::ScratchDir shm_name;  // only to learn a unique name
    const auto shm = fs::path("/dev/shm") / shm_name.path().filename();
    fs::create_directories(shm);
    struct Cleanup {
        fs::path path;
        ~Cleanup() { fs::remove_all(path); }
    } cleanup{shm};
    env_.set("TMPDIR", shm.string());
    const auto bundle_of = [](const std::string& version, const std::string& tag) {
        auto entries = krl::test::bundle_entries("vise", version);
        for (int i = 0; i < 1500; ++i)
            entries.push_back({E::file, "vise.vst3/Contents/Resources/" + tag + std::to_string(i), tag, 0});
        return entries;
    };
    const auto whole = [this](const std::vector<krl::test::ArchiveEntry>& entries) {
        krl::test::ScratchDir unpacked;
        krl::test::make_archive(unpacked / "a.zip", entries);
        const auto run = krl::test::run_program({"bsdtar", "-xf", (unpacked / "a.zip").string(), "-C", unpacked.path().string()});
        EXPECT_EQ(run.status, 0) << run.err;
        return folder_snapshot(unpacked / "vise.vst3");
    };
    const auto one = bundle_of("1.0.0", "one-"), two = bundle_of("2.0.0", "two-");
    const auto whole_one = whole(one), whole_two = whole(two);
    for (int round = 0; round < 6; ++round) {
        const auto v1 = release("one.zip", one, "1.0.0", "together");
        const auto v2 = release("two.zip", two, "2.0.0", "together");
        auto first = start_program(install_command("vise", v1), dir_ / "first");
        auto second = start_program(install_command("vise", v2), dir_ / "second");
        ASSERT_GT(first.pid, 0);
        ASSERT_GT(second.pid, 0);
        EXPECT_EQ(first.wait(), 0) << "round " << round << ": " << read_file(first.err);
        EXPECT_EQ(second.wait(), 0) << "round " << round << ": " << read_file(second.err);
        const auto placed = folder_snapshot(folder() / "vise.vst3");
        EXPECT_TRUE(placed == whole_one || placed == whole_two)
            << "round " << round << ": a bundle of " << placed.size() << " entries that is neither version";
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{"vise.vst3"}) << "round " << round;
        EXPECT_TRUE(fs::is_empty(shm)) << "round " << round;
    }
}

// An install killed after it set the old bundle aside leaves nothing in the bundle's place.
// The next install puts the old bundle back before anything else, so that its own failure
// (here a damaged download) still leaves the user the plug-in they had.
TEST_F(FaultTest, ABundleSetAsideByAKilledInstallComesBackEvenWhenTheNextInstallFails) {
    install_first_version();
    const auto before = folder_snapshot(dir_ / "vst3");
    auto gone = start_program({"/bin/true"}, dir_ / "gone");
    const pid_t dead = gone.pid;
    gone.wait();
    fs::rename(folder() / "vise.vst3", folder() / (".vise.vst3.previous-" + std::to_string(dead)));

    auto damaged = release("v2.zip", krl::test::bundle_entries("vise", "2.0.0"), "2.0.0");
    damaged["sha256"] = std::string(64, '0');
    const auto run = install("vise", damaged);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "the download is damaged (checksum): try again\n");
    EXPECT_EQ(folder_snapshot(dir_ / "vst3"), before);
}

}  // namespace
