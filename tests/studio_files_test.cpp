// The files of a studio against what can go wrong with them, through the real krl and the
// development server: a bundle interrupted at several points, a bundle folder another
// account can change while apply reads it, links planted where bundle and export write,
// files that never end, the exit codes of apply, and apply --from run as root.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <grp.h>
#include <fcntl.h>
#include <map>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/archive_maker.hpp"
#include "support/studio_machine.hpp"
#include "support/digest.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class StudioFiles : public krl::test::StudioMachine {
protected:
    void SetUp() override { start({}); }

    void start(std::vector<std::string> server_args) { start_studio(std::move(server_args), "first"); }

    // krl with a time limit: a run that would never end fails the test instead of hanging it.
    krl::test::ProcessResult krl_within(std::chrono::seconds limit, std::vector<std::string> args) {
        args.insert(args.begin(), {"timeout", "-s", "KILL", std::to_string(limit.count()),
                                   krl::test::built_program("krl").string()});
        return krl::test::run_program(args);
    }
};

// ---- a bundle interrupted ----

// krl started in the background, its output in files.
class Background {
public:
    Background(const fs::path& out, std::vector<std::string> args) {
        args.insert(args.begin(), krl::test::built_program("krl").string());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, (out.string() + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, (out.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Background() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == 0) return true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
        return false;
    }
    void interrupt() const {
        if (pid_ > 0) ::kill(pid_, SIGINT);
    }
    int wait() {
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            pid_ = -1;
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// The largest regular file anywhere under `folder` whose name holds `part`, hidden
// folders included: how far a download has come, wherever it is written.
std::uintmax_t largest_file(const fs::path& folder, const std::string& part) {
    std::uintmax_t largest = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::error_code ignored;
        if (it->is_regular_file(ignored) && it->path().filename().string().find(part) != std::string::npos)
            largest = std::max(largest, it->file_size(ignored));
    }
    return largest;
}

class StudioInterrupted : public StudioFiles {
protected:
    static constexpr std::uint64_t kBigMiB = 160;
    void SetUp() override { start({"--big-release-mb", std::to_string(kBigMiB), "--data", (dir_ / "server").string()}); }

    // Every published name of the folder (not hidden) is a whole, checked file: the
    // archives by their SHA-256, SHA256SUMS and the manifest's copy by their bytes.
    void expect_only_checked_files(const fs::path& folder, const std::string& manifest) {
        std::map<std::string, std::string> wanted;
        const json parsed = json::parse(manifest);
        for (const auto& p : parsed["products"])
            wanted[p["id"].get<std::string>() + "-" + p["version"].get<std::string>() + ".zip"] = p["sha256"];
        for (const auto& e : fs::directory_iterator(folder)) {
            const std::string name = e.path().filename().string();
            if (name.front() == '.') continue;
            if (name == "manifest.json") {
                EXPECT_EQ(krl::test::read_file(e.path()), manifest);
            } else if (name == "SHA256SUMS") {
                const std::string sums = krl::test::read_file(e.path());
                for (const auto& [file, sha] : wanted) {
                    if (sums.find(file) != std::string::npos) {
                        EXPECT_NE(sums.find(sha + "  " + file + "\n"), std::string::npos);
                    }
                }
            } else {
                ASSERT_EQ(wanted.count(name), 1u) << name;
                EXPECT_EQ(krl::test::sha256_hex(krl::test::read_file(e.path())), wanted[name]) << name << " is not whole";
            }
        }
    }
};

TEST_F(StudioInterrupted, ABundleStoppedAnywhereLeavesOnlyWholeCheckedFilesAndAGoodFolderStaysGood) {
    const fs::path manifest = write_manifest(json::array({entry("prism-eq", "2.0.3"), entry("big-test", "1.0.0"), entry("vise", "3.0.1")}));
    const std::string manifest_text = krl::test::read_file(manifest);
    // Points in the big archive's download at which Ctrl-C comes: its first bytes, a third,
    // most of it.
    const std::vector<std::uintmax_t> points = {1u << 20, (kBigMiB << 20) / 3, (kBigMiB << 20) * 9 / 10};

    // A first bundle, interrupted.
    int interrupted = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        SCOPED_TRACE("new folder, at " + std::to_string(points[i]));
        const fs::path folder = dir_ / ("new-" + std::to_string(i));
        Background run(dir_ / ("new-" + std::to_string(i)), {"bundle", manifest.string(), folder.string()});
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (run.running() && largest_file(folder, "big-test") < points[i] &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(2ms);
        run.interrupt();
        const int status = run.wait();
        EXPECT_TRUE(status == 130 || status == 0) << status;
        if (status != 130) continue;  // finished before the interrupt came: nothing to see
        ++interrupted;
        expect_only_checked_files(folder, manifest_text);
        // Nothing of the run is left in the folder either.
        for (const auto& e : fs::directory_iterator(folder)) EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
    }

    EXPECT_GT(interrupted, 0) << "every bundle ended before its interrupt";

    // A good folder, refreshed and interrupted at the same points: still good.
    const fs::path good = dir_ / "good";
    const auto made = krl({"bundle", manifest.string(), good.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    int refreshes_interrupted = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        SCOPED_TRACE("refreshed folder, at " + std::to_string(points[i]));
        Background run(dir_ / ("refresh-" + std::to_string(i)), {"bundle", manifest.string(), good.string()});
        const auto until = std::chrono::steady_clock::now() + 60s;
        // The published archive is whole from the start: only a download under way is counted.
        auto under_way = [&] {
            std::uintmax_t largest = 0;
            for (const auto& e : fs::directory_iterator(good))
                if (e.path().filename().string().front() == '.' && e.is_directory())
                    largest = std::max(largest, largest_file(e.path(), "big-test"));
            return largest;
        };
        while (run.running() && under_way() < points[i] && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(2ms);
        run.interrupt();
        const int status = run.wait();
        EXPECT_TRUE(status == 130 || status == 0) << status;
        refreshes_interrupted += status == 130;
        expect_only_checked_files(good, manifest_text);
        use_machine("from-good-" + std::to_string(i));
        const auto applied = krl({"apply", manifest.string(), "--from", good.string()});
        EXPECT_EQ(applied.status, 0) << applied.out << applied.err;
        EXPECT_EQ(installed(), (std::map<std::string, std::string>{{"big-test", "1.0.0"}, {"prism-eq", "2.0.3"}, {"vise", "3.0.1"}}));
    }
    EXPECT_GT(refreshes_interrupted, 0) << "every refresh ended before its interrupt";
}

// ---- a bundle folder another account can change ----

// The second account's ids, or nothing when it cannot be had (not root).
std::optional<std::pair<uid_t, gid_t>> test_account() {
    if (::geteuid() != 0) return std::nullopt;
    if (!::getpwnam("krl-test")) krl::test::run_program({"bash", std::string(KRL_SOURCE_DIR) + "/scripts/ensure-test-user.sh"});
    const passwd* user = ::getpwnam("krl-test");
    if (!user) return std::nullopt;
    return std::make_pair(user->pw_uid, user->pw_gid);
}

// A process of the second account that exchanges two names of a folder again and again
// (renameat2 RENAME_EXCHANGE), as fast as it can, until it is ended.
class Racer {
public:
    Racer(std::pair<uid_t, gid_t> account, const fs::path& a, const fs::path& b) : a_(a.string()), b_(b.string()) {
        pid_ = ::fork();
        if (pid_ != 0) return;
        if (::setgroups(0, nullptr) != 0 || ::setgid(account.second) != 0 || ::setuid(account.first) != 0) ::_exit(2);
        for (;;) ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE);
    }
    ~Racer() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    std::string a_, b_;
    pid_t pid_ = -1;
};

TEST_F(StudioFiles, AnArchiveExchangedWhileApplyReadsItIsNeverInstalled) {
    const auto account = test_account();
    if (!account) GTEST_SKIP() << "a second account needs root";
    const fs::path manifest = write_manifest(json::array({entry("prism-eq", "2.0.3")}));
    const fs::path own = dir_ / "own";
    ASSERT_EQ(krl({"bundle", manifest.string(), own.string()}).status, 0);
    ASSERT_EQ(server_->stop(), 0);

    // A folder of the second account's, holding the good bundle and an archive of its own
    // whose plug-in says 6.6.6.
    fs::permissions(dir_.path(), fs::perms(0711));
    const fs::path shared = dir_ / "shared";
    fs::create_directory(shared);
    for (const auto& e : fs::directory_iterator(own)) fs::copy_file(e.path(), shared / e.path().filename());
    krl::test::make_archive(shared / "evil.zip", krl::test::bundle_entries("prism-eq", "6.6.6"));
    for (const auto& e : fs::directory_iterator(shared)) ASSERT_EQ(::chown(e.path().c_str(), account->first, account->second), 0);
    ASSERT_EQ(::chown(shared.c_str(), account->first, account->second), 0);

    const Racer racer(*account, shared / "prism-eq-2.0.3.zip", shared / "evil.zip");
    int good = 0, refused = 0;
    for (int attempt = 0; attempt < 40; ++attempt) {
        use_machine("race-" + std::to_string(attempt));
        const auto run = krl({"apply", manifest.string(), "--from", shared.string()});
        // What is installed now, read from the disk by the plan (the server is gone).
        const auto plan = krl({"apply", manifest.string(), "--dry-run", "--json"});
        ASSERT_EQ(plan.status, 0) << plan.err;
        const json step = json::parse(plan.out);
        ASSERT_NE(step["from"], "6.6.6") << "the other account's archive was installed\n" << run.out;
        if (run.status == 0) {
            EXPECT_EQ(step["from"], "2.0.3");
            ++good;
        } else {
            EXPECT_NE(run.out.find("is not the published file (checksum)"), std::string::npos) << run.out << run.err;
            EXPECT_EQ(step["from"], nullptr);
            ++refused;
        }
    }
    // The racer did race: some tries met the other archive, some did not.
    EXPECT_GT(good, 0);
    EXPECT_GT(refused, 0);
}

// ---- links planted where bundle and export write ----

TEST_F(StudioFiles, PlantedLinksDoNotRedirectWritesAndOpenFoldersAreRefused) {
    const fs::path manifest = write_manifest(json::array({entry("prism-eq", "2.0.3")}));
    const fs::path folder = dir_ / "linked";
    fs::create_directory(folder);
    std::map<std::string, fs::path> victims;
    for (const std::string name : {"manifest.json", "SHA256SUMS", "prism-eq-2.0.3.zip"}) {
        victims[name] = dir_ / ("victim-" + name);
        krl::test::write_file(victims[name], "the user's own file\n");
        fs::create_symlink(victims[name], folder / name);
    }
    const auto bundled = krl({"bundle", manifest.string(), folder.string()});
    ASSERT_EQ(bundled.status, 0) << bundled.err;
    for (const auto& [name, victim] : victims) {
        SCOPED_TRACE(name);
        EXPECT_EQ(krl::test::read_file(victim), "the user's own file\n");
        EXPECT_FALSE(fs::is_symlink(folder / name));
    }
    EXPECT_EQ(krl::test::read_file(folder / "manifest.json"), krl::test::read_file(manifest));
    EXPECT_EQ(krl::test::sha256_hex(krl::test::read_file(folder / "prism-eq-2.0.3.zip")), releases_["prism-eq"]["2.0.3"]["sha256"]);

    // export FILE replaces a link at FILE too.
    krl::test::write_file(dir_ / "victim-export", "the user's own file\n");
    fs::create_symlink(dir_ / "victim-export", dir_ / "studio.json");
    ASSERT_EQ(krl({"export", (dir_ / "studio.json").string()}).status, 0);
    EXPECT_EQ(krl::test::read_file(dir_ / "victim-export"), "the user's own file\n");
    EXPECT_FALSE(fs::is_symlink(dir_ / "studio.json"));
    EXPECT_TRUE(json::accept(krl::test::read_file(dir_ / "studio.json")));

    // Folders that others may change are refused, and nothing is written into them.
    std::vector<fs::path> open_folders = {dir_ / "everyones"};
    fs::create_directory(open_folders[0]);
    fs::permissions(open_folders[0], fs::perms(01777));
    if (const auto account = test_account()) {
        open_folders.push_back(dir_ / "theirs");
        fs::create_directory(open_folders[1]);
        ASSERT_EQ(::chown(open_folders[1].c_str(), account->first, account->second), 0);
    }
    for (const auto& open : open_folders) {
        SCOPED_TRACE(open.string());
        const auto run = krl({"bundle", manifest.string(), open.string()});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "krl: refused: " + open.string() +
                               " is not a folder of this account's own that other accounts cannot change: choose another folder\n");
        EXPECT_TRUE(fs::is_empty(open));
    }
}

// ---- files that never end ----

TEST_F(StudioFiles, FilesThatNeverEndFailPromptlyWithAClearText) {
    const fs::path manifest = write_manifest(json::array({entry("prism-eq", "2.0.3")}));
    const fs::path good = dir_ / "good";
    ASSERT_EQ(krl({"bundle", manifest.string(), good.string()}).status, 0);
    int made = 0;
    const auto folder_with = [&](const std::string& name, const std::function<void(const fs::path&)>& make) {
        const fs::path folder = dir_ / ("bad-" + name + (made++ ? "-" + std::to_string(made) : ""));
        fs::copy(good, folder);
        fs::remove(folder / name);
        make(folder / name);
        return folder;
    };
    const auto to_zero = [](const fs::path& at) { fs::create_symlink("/dev/zero", at); };
    const auto fifo = [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); };
    ::mkfifo((dir_ / "manifest-fifo").c_str(), 0644);
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string text;  // in what krl writes
    };
    const std::vector<Case> cases = {
        {"the manifest is /dev/zero", {"apply", "/dev/zero"}, "krl: cannot read /dev/zero: "},
        {"the manifest is a fifo", {"apply", (dir_ / "manifest-fifo").string()}, "krl: cannot read " + (dir_ / "manifest-fifo").string() + ": "},
        {"SHA256SUMS links to /dev/zero",
         {"apply", manifest.string(), "--from", folder_with("SHA256SUMS", to_zero).string()},
         "krl: cannot read " + (dir_ / "bad-SHA256SUMS" / "SHA256SUMS").string() + ": "},
        {"the archive links to /dev/zero",
         {"apply", manifest.string(), "--from", folder_with("prism-eq-2.0.3.zip", to_zero).string()},
         "install prism-eq 2.0.3: failed: prism-eq 2.0.3: cannot read " + (dir_ / "bad-prism-eq-2.0.3.zip-2" / "prism-eq-2.0.3.zip").string() +
             ": it is a link out of its folder"},
        {"the archive is a fifo",
         {"apply", manifest.string(), "--from", folder_with("prism-eq-2.0.3.zip", fifo).string()},
         "install prism-eq 2.0.3: failed: prism-eq 2.0.3: cannot read " + (dir_ / "bad-prism-eq-2.0.3.zip-3" / "prism-eq-2.0.3.zip").string() + ": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use_machine("bounds");
        const auto started = std::chrono::steady_clock::now();
        const auto run = krl_within(20s, c.args);
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        EXPECT_NE((run.out + run.err).find(c.text), std::string::npos) << run.out << run.err;
        EXPECT_FALSE(fs::exists(plugins() / "prism-eq.vst3"));
    }

    // A link that stays in its folder is read as the file it names.
    const fs::path linked = folder_with("prism-eq-2.0.3.zip", [&](const fs::path& at) {
        fs::copy_file(good / "prism-eq-2.0.3.zip", at.parent_path() / "kept.zip");
        fs::create_symlink("kept.zip", at);
    });
    use_machine("linked-inside");
    const auto run = krl_within(20s, {"apply", manifest.string(), "--from", linked.string()});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(fs::exists(plugins() / "prism-eq.vst3"));
}

// ---- apply's exit codes ----

TEST_F(StudioFiles, DetailedExitCodesTellNothingFromChangedFromFailed) {
    const fs::path wanted = write_manifest(json::array({entry("prism-eq", "2.0.3")}), "wanted.json");
    json bad = entry("vise", "3.0.1");
    bad["sha256"] = std::string(64, 'a');
    const fs::path failing = write_manifest(json::array({entry("prism-eq", "2.0.3"), bad}), "failing.json");
    const std::string d = "--detailed-exitcodes";
    struct Case {
        std::string name;
        std::vector<std::string> args;
        int status;
        std::map<std::string, std::string> after;
    };
    const std::map<std::string, std::string> none, prism = {{"prism-eq", "2.0.3"}};
    // In order, on one machine.
    const std::vector<Case> cases = {
        {"pending, dry run", {"apply", wanted.string(), "--dry-run", d}, 2, none},
        {"pending, dry run, without the option", {"apply", wanted.string(), "--dry-run"}, 0, none},
        {"changes made", {"apply", wanted.string(), d}, 2, prism},
        {"nothing to change", {"apply", wanted.string(), d}, 0, prism},
        {"nothing pending", {"apply", wanted.string(), "--dry-run", d}, 0, prism},
        {"a failure beside a keep", {"apply", failing.string(), d}, 1, prism},
        {"a failure, dry run of a good one after it", {"apply", wanted.string(), "--dry-run", "--json", d}, 0, prism},
        {"a removal pending", {"apply", (dir_ / "empty.json").string(), "--remove-others", "--dry-run", d}, 2, prism},
        {"a removal made", {"apply", (dir_ / "empty.json").string(), "--remove-others", d}, 2, none},
        {"an unreadable manifest", {"apply", (dir_ / "missing.json").string(), d}, 1, none},
    };
    write_manifest(json::array(), "empty.json");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = krl(c.args);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        EXPECT_EQ(installed(), c.after);
    }
}

// ---- apply --from as root with nothing of a session ----

TEST_F(StudioFiles, ApplyFromAsRootWithAFreshHomeInstallsForEveryAccountWithoutAPrompt) {
    const auto account = test_account();
    if (!account) GTEST_SKIP() << "the machine's account is root";
    const fs::path manifest = write_manifest(json::array({entry("prism-eq", "2.0.3"), entry("vise", "3.0.1")}));
    const fs::path bundle = dir_ / "bundle";
    ASSERT_EQ(krl({"bundle", manifest.string(), bundle.string()}).status, 0);
    ASSERT_EQ(server_->stop(), 0);

    // A fresh HOME, no session, no runtime folder, no configuration; a pkexec first on PATH
    // that writes down any call and says no.
    fs::permissions(dir_.path(), fs::perms(0755));
    const fs::path home = dir_ / "fresh-home", bin = dir_ / "bin";
    fs::create_directories(home);
    fs::create_directories(bin);
    krl::test::write_file(bin / "pkexec", "#!/bin/sh\necho \"$@\" >> '" + (dir_ / "pkexec-calls").string() + "'\nexit 126\n");
    fs::permissions(bin / "pkexec", fs::perms(0755));
    env_.set("HOME", home.string())
        .set("PATH", bin.string() + ":/usr/bin:/bin")
        .unset("XDG_RUNTIME_DIR")
        .unset("XDG_CONFIG_HOME")
        .unset("APPDATA")
        .unset("KRL_SESSION_FILE")
        .unset("KRL_SERVER")
        .unset("TMPDIR");
    const fs::path system_root = dir_ / "system-vst3";  // stands in for the computer's VST3 root
    env_.set("KRL_VST3_ROOT", system_root.string());
    root_ = system_root;

    const auto run = krl({"apply", manifest.string(), "--from", bundle.string(), "--detailed-exitcodes"});
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_EQ(run.out, "install prism-eq 2.0.3: VST3 2.0.3\ninstall vise 3.0.1: VST3 3.0.1\n");
    EXPECT_FALSE(fs::exists(dir_ / "pkexec-calls")) << krl::test::read_file(dir_ / "pkexec-calls");
    EXPECT_TRUE(fs::is_empty(home)) << "nothing is kept in the account's home";

    // Every account sees the plug-ins as installed: the second one finds nothing to do.
    const auto seen = krl::test::run_program({"/usr/bin/setpriv", "--reuid=" + std::to_string(account->first),
                                              "--regid=" + std::to_string(account->second), "--clear-groups", "--",
                                              krl::test::built_program("krl").string(), "apply", manifest.string(),
                                              "--dry-run", "--detailed-exitcodes"});
    EXPECT_EQ(seen.status, 0) << seen.out << seen.err;
    EXPECT_EQ(seen.out, "keep prism-eq 2.0.3\nkeep vise 3.0.1\n");
}

}  // namespace
