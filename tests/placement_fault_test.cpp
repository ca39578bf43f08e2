// The real krl killed (SIGKILL) at random moments while it installs, updates, rolls back and
// uninstalls a plug-in of many files in two versions whose every file differs, so that any
// mixture shows. After each kill the bundle's name holds the whole old version, the whole
// new one, or nothing where one of the two is nothing; after the next, unkilled run of the
// same command it holds the whole target and nothing is left beside it. Two layouts: the
// temporary folder on the plug-in folder's file system (placing renames), and on a tmpfs
// of its own mounted in a private mount namespace (placing copies). And two accounts (root
// and krl-test) placing into one granted folder at once, one of them now and then killed.
//
// Each case runs for a bounded time (kTrialSeconds) and prints its counts per command and
// outcome.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <csignal>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <random>
#include <sched.h>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

#include "support/archive_maker.hpp"
#include "support/digest.hpp"
#include "support/folder_snapshot.hpp"
#include "support/started_program.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using E = krl::test::ArchiveEntry;
using Clock = std::chrono::steady_clock;
using krl::test::folder_snapshot;
using krl::test::noise;
using krl::test::start_program;

constexpr int kFiles = 300;
constexpr auto kTrialSeconds = std::chrono::seconds(25);
// A case stops early once this many trials have failed.
constexpr int kMostFailedTrials = 20;

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// One version of the plug-in: its archive and the bundle it must unpack to.
struct Version {
    std::string number;
    std::string archive;
    std::map<std::string, std::string> whole;
};

Version make_version(const std::string& number, std::uint64_t seed) {
    auto entries = krl::test::bundle_entries("vise", number);
    for (int i = 0; i < kFiles; ++i)
        entries.push_back({E::file, "vise.vst3/Contents/Resources/data/" + std::to_string(i % 10) + "/" +
                                        std::to_string(i) + ".bin",
                           noise(2048 + static_cast<std::size_t>(i % 7) * 1024, seed * 1000 + static_cast<std::uint64_t>(i)), 0});
    Version version{number, krl::test::archive_bytes(entries), {}};
    krl::test::ScratchDir unpacked;
    krl::test::write_file(unpacked / "a.zip", version.archive);
    const auto run = krl::test::run_program({"bsdtar", "-xf", (unpacked / "a.zip").string(), "-C", unpacked.path().string()});
    EXPECT_EQ(run.status, 0) << run.err;
    version.whole = folder_snapshot(unpacked / "vise.vst3");
    return version;
}

// What stands at the bundle's name: "nothing", a version's number, or "MIXED".
std::string state_of(const fs::path& bundle, const std::vector<const Version*>& versions) {
    if (!fs::exists(fs::symlink_status(bundle))) return "nothing";
    const auto found = folder_snapshot(bundle);
    for (const auto* version : versions)
        if (found == version->whole) return version->number;
    return "MIXED";
}

// Counts of trials by layout, command and outcome, printed at the end of a case.
struct Tally {
    std::map<std::string, int> counts;
    void add(const std::string& key) { ++counts[key]; }
    int total() const {
        int n = 0;
        for (const auto& [key, count] : counts) n += count;
        return n;
    }
    void print(const std::string& title) const {
        std::cout << title << " (" << total() << " trials)\n";
        for (const auto& [key, count] : counts) std::cout << "  " << key << ": " << count << "\n";
    }
};

class PlacementFault : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
        // Before any thread starts (the server's): a process of several threads cannot
        // leave its mount namespace. Every krl started from here shares the private one, and
        // its mounts go with this process.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "no private mount namespace: " << std::strerror(errno);
        fs::permissions(dir_.path(), fs::perms(0755));
        other_fs_ = dir_ / "tmpfs";
        fs::create_directories(other_fs_);
        if (::mount("tmpfs", other_fs_.c_str(), "tmpfs", 0, "size=256m,mode=0755") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
        mounted_ = true;
        server_.server().Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.matches[1] == "1.0.0" ? one_.archive : two_.archive, "application/zip");
        });
        server_.start();
        krl::test::use_runtime_dir(env_, dir_ / "run");
        env_.set("KRL_VST3_ROOT", (dir_ / "vst3").string()).unset("KRL_VST3_DIR").unset("KRL_AU_DIR");
        one_ = make_version("1.0.0", 1);
        two_ = make_version("2.0.0", 2);
    }

    void TearDown() override {
        if (mounted_) ::umount2(other_fs_.c_str(), MNT_DETACH);
    }

    fs::path folder() const { return dir_ / "vst3" / "Kavrel Audio"; }

    // How many failures this case has recorded so far.
    static int failures() {
        return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    }
    fs::path bundle() const { return folder() / "vise.vst3"; }

    json release(const Version& version) const {
        return {{"version", version.number},
                {"platform", "linux"},
                {"url", server_.url() + "/files/" + version.number},
                {"sha256", krl::test::sha256_hex(version.archive)},
                {"size", version.archive.size()}};
    }

    // krl for the command, through /usr/bin/env with the variables given first.
    std::vector<std::string> command(const Version* target, const std::vector<std::string>& prefix = {},
                                     const std::vector<std::string>& variables = {}) const {
        std::vector<std::string> argv = prefix;
        argv.push_back("/usr/bin/env");
        argv.insert(argv.end(), variables.begin(), variables.end());
        argv.push_back(krl::test::built_program("krl").string());
        argv.push_back("invoke");
        if (target) {
            argv.push_back("install");
            argv.push_back(json{{"product", "vise"}, {"release", release(*target)}}.dump());
        } else {
            argv.push_back("uninstall");
            argv.push_back(R"({"product":"vise"})");
        }
        return argv;
    }

    // One layout's trials: a command, killed at a random moment of its usual run time, then
    // the same command again to its end.
    void run_trials(const std::string& layout) {
        std::mt19937_64 random(std::random_device{}());
        const std::vector<const Version*> versions = {&one_, &two_};
        Tally tally;
        std::map<std::string, double> took;  // each command's usual time, in microseconds
        const Version* current = nullptr;
        const auto deadline = Clock::now() + kTrialSeconds;
        int trial = 0, failed_trials = 0;
        while (Clock::now() < deadline || trial < 20) {
            const int failures_before = failures();
            const Version* target;
            std::string name;
            if (!current) {
                target = random() % 2 ? &one_ : &two_;
                name = "install";
            } else if (random() % 4 == 0) {
                target = nullptr;
                name = "uninstall";
            } else {
                target = current == &one_ ? &two_ : &one_;
                name = current == &one_ ? "update" : "roll-back";
            }
            const std::string from = current ? current->number : "nothing";
            const std::string to = target ? target->number : "nothing";
            const auto argv = command(target);
            if (!took.count(name)) {
                // Its usual time, learnt once from a run of its own (state restored after).
                const auto began = Clock::now();
                const auto run = krl::test::run_program(argv);
                ASSERT_EQ(run.status, 0) << name << ": " << run.err;
                took[name] = std::chrono::duration<double, std::micro>(Clock::now() - began).count();
                if (current) ASSERT_EQ(krl::test::run_program(command(current)).status, 0);
                else ASSERT_EQ(krl::test::run_program(command(nullptr)).status, 0);
            }
            auto killed = start_program(argv, dir_ / "killed");
            ASSERT_GT(killed.pid, 0);
            const auto delay = std::uniform_real_distribution<double>(0, took[name])(random);
            std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(delay)));
            ::kill(killed.pid, SIGKILL);
            const int status = killed.wait();

            const std::string after_kill = state_of(bundle(), versions);
            std::string outcome;
            if (after_kill == "MIXED") outcome = "MIXED";
            else if (after_kill == "nothing" && from != "nothing" && to != "nothing") outcome = "LOST";
            else if (after_kill == to) outcome = status == 0 ? "new (finished before the kill)" : "new";
            else if (after_kill == from) outcome = "old";
            else outcome = "MIXED";  // a version that is neither
            tally.add(name + " " + from + " -> " + to + ": " + outcome);
            EXPECT_TRUE(outcome != "MIXED" && outcome != "LOST")
                << layout << " trial " << trial << ": " << name << " killed after " << delay << " us left " << after_kill;
            // No name beside it that a host could take for a bundle.
            for (const auto& entry : names_in(folder()))
                EXPECT_TRUE(entry == "vise.vst3" || entry.front() == '.') << entry;

            const auto next = krl::test::run_program(argv);
            ASSERT_EQ(next.status, 0) << layout << " trial " << trial << ", the next " << name << ": " << next.err;
            const std::string expected_out = target ? "[\"VST3 " + to + "\"]\n" : "[\"VST3 removed\"]\n";
            // An uninstall killed after the bundle left its name finds nothing to remove.
            if (target || after_kill != "nothing") EXPECT_EQ(next.out, expected_out) << layout << " trial " << trial;
            EXPECT_EQ(state_of(bundle(), versions), to) << layout << " trial " << trial << ", after the next " << name;
            EXPECT_EQ(names_in(folder()), target ? std::vector<std::string>{"vise.vst3"} : std::vector<std::string>{})
                << layout << " trial " << trial << ": something left beside the bundle after the next run";
            current = target;
            ++trial;
            // Going on after a failure keeps counting (how often a tree fails shows in the
            // tally), up to a limit that keeps the output readable.
            if (failures() > failures_before) ++failed_trials;
            if (failed_trials > kMostFailedTrials) break;
        }
        tally.print(layout);
        for (const auto& [key, count] : tally.counts)
            RecordProperty(layout + " " + key, count);
    }

    krl::test::ScratchDir dir_;
    krl::test::EnvGuard env_;
    krl::test::LoopbackServer server_;
    fs::path other_fs_;
    bool mounted_ = false;
    Version one_, two_;
};

TEST_F(PlacementFault, KilledAtRandomOnOneFileSystem) {
    const auto tmp = dir_ / "tmp";
    fs::create_directories(tmp);
    env_.set("TMPDIR", tmp.string());
    run_trials("same file system");
}

TEST_F(PlacementFault, KilledAtRandomAcrossFileSystems) {
    const auto tmp = other_fs_ / "tmp";
    fs::create_directories(tmp);
    env_.set("TMPDIR", tmp.string());
    run_trials("across file systems");
}

// Root and krl-test install the plug-in into one folder granted to krl-test (as the grant
// leaves it: an access list for the account, inherited by what is made in it), each from a
// temporary folder on another file system, at once; in half the trials one of them is killed
// at a random moment. The bundle is always one whole version; an account that finished
// says so; a bundle one account placed can be replaced and removed by the other.
TEST_F(PlacementFault, TwoAccountsInOneGrantedFolder) {
    const passwd* account = ::getpwnam("krl-test");
    if (!account) krl::test::run_program({"bash", std::string(KRL_SOURCE_DIR) + "/scripts/ensure-test-user.sh"});
    account = ::getpwnam("krl-test");
    ASSERT_NE(account, nullptr) << "scripts/ensure-test-user.sh did not create krl-test";
    const std::string uid = std::to_string(account->pw_uid), gid = std::to_string(account->pw_gid);
    fs::create_directories(folder());
    fs::permissions(dir_ / "vst3", fs::perms(0755));
    const auto granted = krl::test::run_program({"setfacl", "-m", "u:" + uid + ":rwx", "-m", "d:u:" + uid + ":rwX",
                                                 "-m", "d:u::rwx", "-m", "d:g::r-x", "-m", "d:o::r-x", folder().string()});
    ASSERT_EQ(granted.status, 0) << granted.err;
    // Each account's own temporary folder and session folder.
    struct Side {
        std::vector<std::string> prefix, variables;
    };
    const auto own_folders = [&](const std::string& who, uid_t owner, gid_t group) {
        const auto tmp = other_fs_ / (who + "-tmp"), run = dir_ / (who + "-run");
        for (const auto& f : {tmp, run}) {
            fs::create_directories(f);
            EXPECT_EQ(::chown(f.c_str(), owner, group), 0);
            fs::permissions(f, fs::perms(0700));
        }
        return std::vector<std::string>{"TMPDIR=" + tmp.string(), "HOME=" + tmp.string(), "XDG_RUNTIME_DIR=" + run.string()};
    };
    const Side sides[2] = {
        {{}, own_folders("root", 0, 0)},
        {{"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + gid, "--clear-groups", "--"},
         own_folders("krl-test", account->pw_uid, account->pw_gid)},
    };
    const std::vector<const Version*> versions = {&one_, &two_};
    std::mt19937_64 random(std::random_device{}());
    Tally tally;
    double took = 0;
    {
        const auto began = Clock::now();
        const auto run = krl::test::run_program(command(&one_, sides[1].prefix, sides[1].variables));
        ASSERT_EQ(run.status, 0) << run.err;
        took = std::chrono::duration<double, std::micro>(Clock::now() - began).count();
    }
    const auto deadline = Clock::now() + kTrialSeconds;
    int trial = 0, failed_trials = 0;
    std::string before = "1.0.0";
    while (Clock::now() < deadline || trial < 40) {
        const int failures_before = failures();
        const Version* target[2] = {random() % 2 ? &one_ : &two_, random() % 2 ? &one_ : &two_};
        krl::test::StartedProgram runs[2];
        for (int side = 0; side < 2; ++side) {
            runs[side] = start_program(command(target[side], sides[side].prefix, sides[side].variables),
                               dir_ / ("side" + std::to_string(side)));
            ASSERT_GT(runs[side].pid, 0);
        }
        const int victim = random() % 4 < 2 ? static_cast<int>(random() % 2) : -1;
        if (victim >= 0) {
            const auto delay = std::uniform_real_distribution<double>(0, took * 2)(random);
            std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(delay)));
            ::kill(runs[victim].pid, SIGKILL);
        }
        int status[2];
        for (int side = 0; side < 2; ++side) status[side] = runs[side].wait();
        const std::string after = state_of(bundle(), versions);
        const bool finished[2] = {status[0] == 0, status[1] == 0};
        bool possible = after == before || after == target[0]->number || after == target[1]->number;
        if (!finished[0] && !finished[1]) possible = possible && after != "MIXED";
        tally.add(std::string(victim < 0 ? "both ran" : victim == 0 ? "root killed" : "krl-test killed") + ": " +
                  (after == "MIXED" ? "MIXED" : after == "nothing" ? "LOST" : "whole"));
        EXPECT_TRUE(possible && after != "MIXED" && after != "nothing") << "trial " << trial << ": " << after;
        for (int side = 0; side < 2; ++side) {
            if (side == victim && status[side] != 0) continue;
            EXPECT_EQ(status[side], 0) << "trial " << trial << ", side " << side << ": " << krl::test::read_file(runs[side].err);
            const auto notes = json::parse(krl::test::read_file(runs[side].out), nullptr, false);
            ASSERT_TRUE(notes.is_array() && !notes.empty()) << krl::test::read_file(runs[side].out);
            EXPECT_EQ(notes[0], "VST3 " + target[side]->number);
            // Only what a killed program was writing may be beyond this account's rights.
            for (std::size_t i = 1; i < notes.size(); ++i)
                EXPECT_TRUE(victim >= 0 && victim != side &&
                            notes[i].get<std::string>().find(" is left behind: ") != std::string::npos)
                    << "trial " << trial << ", side " << side << ": " << notes[i];
        }
        if (victim < 0) {
            EXPECT_EQ(names_in(folder()), std::vector<std::string>{"vise.vst3"}) << "trial " << trial;
        }
        before = after;
        ++trial;
        if (failures() > failures_before) ++failed_trials;
        if (failed_trials > kMostFailedTrials) break;
    }
    // Each account removes what the other placed, and nothing is left.
    for (int side : {1, 0}) {
        const auto run = krl::test::run_program(command(&two_, sides[side].prefix, sides[side].variables));
        EXPECT_EQ(run.status, 0) << run.err;
    }
    const auto removed = krl::test::run_program(command(nullptr, sides[1].prefix, sides[1].variables));
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, "[\"VST3 removed\"]\n");
    EXPECT_EQ(names_in(folder()), std::vector<std::string>{});
    tally.print("two accounts, across file systems");
    for (const auto& [key, count] : tally.counts) RecordProperty("two accounts " + key, count);
}

}  // namespace
