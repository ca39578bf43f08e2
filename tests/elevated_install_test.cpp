// Folders the account may not write, met for real: the real krl runs as the unprivileged
// account krl-test, and a stand-in pkexec first on PATH records each consent request and
// runs it as root, or refuses like a user who said No.
#include <cstdio>  // renameat2
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "manager/system/elevated_scripts.hpp"
#include "manager/install/install.hpp"
#include "manager/install/plugin_folders.hpp"
#include "support/archive_maker.hpp"
#include "support/digest.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using krl::test::read_file;
using krl::test::write_file;
using Calls = std::vector<std::vector<std::string>>;

using krl::test::sha256_hex;

std::set<std::string> listing(const fs::path& folder) {
    std::set<std::string> paths;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) paths.insert(it->path().string());
    return paths;
}

void make_bundle(const fs::path& bundle, const std::string& vendor, const std::string& version) {
    write_file(bundle / "Contents" / "Resources" / "moduleinfo.json",
               R"({"Vendor": ")" + vendor + R"(", "Version": ")" + version + R"("})");
}

class AsTestUser : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "running krl as the krl-test account needs root";
        if (!::getpwnam("krl-test")) {
            krl::test::run_program({"bash", std::string(KRL_SOURCE_DIR) + "/scripts/ensure-test-user.sh"});
        }
        const passwd* user = ::getpwnam("krl-test");
        ASSERT_NE(user, nullptr) << "scripts/ensure-test-user.sh did not create krl-test";
        uid_ = user->pw_uid;
        gid_ = user->pw_gid;

        fs::permissions(dir_.path(), fs::perms(0755));
        bin_ = dir_ / "bin";
        fs::create_directory(bin_);
        fs::copy_file(KRL_PKEXEC_STANDIN, bin_ / "pkexec");
        ASSERT_EQ(::chown((bin_ / "pkexec").c_str(), 0, gid_), 0);
        ASSERT_EQ(::chmod((bin_ / "pkexec").c_str(), 04750), 0);
        answer("no");
        tmp_ = dir_ / "tmp";
        fs::create_directory(tmp_);
        ASSERT_EQ(::chown(tmp_.c_str(), uid_, gid_), 0);
        fs::permissions(tmp_, fs::perms(0700));

        server_.server().Get("/release.zip", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(archive_, "application/zip");
        });
        server_.start();
        env_.set("PATH", bin_.string() + ":/usr/sbin:/usr/bin:/sbin:/bin")
            .set("TMPDIR", tmp_.string())
            .set("HOME", tmp_.string())
            .set("KRL_VST3_ROOT", root().string())
            .unset("KRL_VST3_DIR")
            .unset("KRL_AU_DIR");
        fs::create_directories(root());  // the system's folder: root's, closed to the account
        // The account's own folder, as its desktop session gives it.
        const auto run = dir_ / "run";
        fs::create_directory(run);
        ASSERT_EQ(::chown(run.c_str(), uid_, gid_), 0);
        fs::permissions(run, fs::perms(0700));
        env_.set("XDG_RUNTIME_DIR", run.string());
    }

    fs::path root() const { return dir_ / "vst3"; }
    fs::path folder() const { return root() / "Kavrel Audio"; }
    std::string uid() const { return std::to_string(uid_); }

    void answer(const std::string& yes_or_no) { write_file(bin_ / "pkexec-answer", yes_or_no); }

    // Every consent request so far: the arguments pkexec was given.
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> all;
        std::istringstream lines(read_file(bin_ / "pkexec-calls.jsonl"));
        for (std::string line; std::getline(lines, line);) all.push_back(json::parse(line));
        return all;
    }

    // The arguments pkexec receives for a script.
    static std::vector<std::string> request(const krl::ShellScript& script) {
        auto line = krl::pkexec_command_line(script);
        return std::vector<std::string>(line.begin() + 1, line.end());
    }

    krl::test::ProcessResult krl_as_test_user(const std::string& command, const json& args) {
        return krl::test::run_program({setpriv_, "--reuid=" + uid(), "--regid=" + std::to_string(gid_), "--clear-groups",
                                       "--", krl::test::built_program("krl").string(), "invoke", command, args.dump()});
    }

    json install_args(const std::string& version) {
        archive_ = krl::test::archive_bytes(krl::test::bundle_entries("vise", version));
        return {{"product", "vise"},
                {"release",
                 {{"version", version}, {"platform", "linux"}, {"url", server_.url() + "/release.zip"},
                  {"sha256", sha256_hex(archive_)}, {"size", archive_.size()}}}};
    }

    std::string refused(const fs::path& folder) const {
        return "Linux did not let the plug-in into " + folder.string() +
               " (administrator rights not given, or a DAW holds the plug-in: close it and try again)\n";
    }

    krl::test::ScratchDir dir_;
    krl::test::EnvGuard env_;
    krl::test::LoopbackServer server_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    fs::path bin_, tmp_;
    std::string setpriv_ = "/usr/bin/setpriv";  // by its path: some tests take away PATH
    std::string archive_;
};

TEST_F(AsTestUser, FirstInstallAsksOnceAndTheFolderStaysTheAccounts) {
    make_bundle(root() / "old.vst3", "Kavrel Audio", "0.5");
    make_bundle(root() / "vise.vst3", "Kavrel Audio", "0.9");
    make_bundle(root() / "foreign.vst3", "Someone Else", "7.0");
    answer("yes");

    auto run = krl_as_test_user("install", install_args("1.2.3"));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "[\"VST3 1.2.3\"]\n");
    EXPECT_EQ(calls(), Calls{request(krl::sh_grant_script(folder(), uid()))});
    EXPECT_EQ(krl::installed_version(folder() / "vise.vst3"), "1.2.3");
    EXPECT_EQ(krl::installed_version(folder() / "old.vst3"), "0.5");  // gathered from the root
    EXPECT_FALSE(fs::exists(root() / "old.vst3"));
    EXPECT_FALSE(fs::exists(root() / "vise.vst3"));
    EXPECT_TRUE(fs::exists(root() / "foreign.vst3"));
    const auto probe = krl::test::run_program({"setpriv", "--reuid=" + uid(), "--regid=" + std::to_string(gid_),
                                               "--clear-groups", "--", "mkdir", (folder() / "probe" / "deeper").string(),
                                               "-p"});
    EXPECT_EQ(probe.status, 0) << "the account cannot write in the folder: " << probe.err;

    // From now on the account writes there itself: no second prompt.
    run = krl_as_test_user("install", install_args("2.0.0"));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(krl::installed_version(folder() / "vise.vst3"), "2.0.0");
    EXPECT_EQ(calls().size(), 1u);
    for (const char* id : {"vise", "old"}) {  // what was gathered is the account's to remove too
        run = krl_as_test_user("uninstall", {{"product", id}});
        EXPECT_EQ(run.out, "[\"VST3 removed\"]\n") << id << ": " << run.err;
    }
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(AsTestUser, ConsentRefusedChangesNothing) {
    make_bundle(root() / "old.vst3", "Kavrel Audio", "0.5");
    const auto before = listing(root());
    const auto run = krl_as_test_user("install", install_args("1.2.3"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, refused(root()));
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_EQ(listing(root()), before);
    EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(AsTestUser, WithAFixedFolderOnlyTheCopyIsElevated) {
    const auto fixed = dir_ / "fixed";
    make_bundle(fixed / "vise.vst3", "Kavrel Audio", "1.0.0");
    env_.set("KRL_VST3_DIR", fixed.string());
    const auto before = listing(fixed);

    auto run = krl_as_test_user("install", install_args("1.2.3"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, refused(fixed));
    ASSERT_EQ(calls().size(), 1u);
    const auto call = calls()[0];
    ASSERT_EQ(call.size(), 8u);
    const auto source = fs::path(call[6]);  // the unpacked bundle in the work folder
    EXPECT_EQ(source.filename(), "vise.vst3");
    EXPECT_EQ(call, request(krl::sh_place_script(fixed / "vise.vst3", fixed, source, call[7])));
    EXPECT_EQ(fs::path(call[7]).parent_path(), fixed);
    EXPECT_EQ(listing(fixed), before);

    answer("yes");
    run = krl_as_test_user("install", install_args("1.2.3"));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "[\"VST3 1.2.3\"]\n");
    EXPECT_EQ(calls().size(), 2u);
    EXPECT_EQ(krl::installed_version(fixed / "vise.vst3"), "1.2.3");
    EXPECT_EQ(std::distance(fs::directory_iterator(fixed), fs::directory_iterator()), 1);  // nothing set aside
    EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(AsTestUser, UninstallFromAFolderTheAccountMayNotWrite) {
    const auto fixed = dir_ / "fixed";
    make_bundle(fixed / "vise.vst3", "Kavrel Audio", "1.0.0");
    env_.set("KRL_VST3_DIR", fixed.string());

    auto run = krl_as_test_user("uninstall", {{"product", "vise"}});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, refused(fixed));
    EXPECT_TRUE(fs::exists(fixed / "vise.vst3"));

    answer("yes");
    run = krl_as_test_user("uninstall", {{"product", "vise"}});
    EXPECT_EQ(run.out, "[\"VST3 removed\"]\n");
    EXPECT_FALSE(fs::exists(fixed / "vise.vst3"));
    EXPECT_EQ(calls(), (Calls{request(krl::sh_remove_script(fixed / "vise.vst3")),
                                    request(krl::sh_remove_script(fixed / "vise.vst3"))}));
}

TEST_F(AsTestUser, TheOlderBundleInAClosedRootGoesWithOnePrompt) {
    make_bundle(root() / "vise.vst3", "Kavrel Audio", "0.9");
    fs::create_directories(folder());
    ASSERT_EQ(::chown(folder().c_str(), uid_, gid_), 0);  // the vendor's folder is already the account's
    answer("yes");
    const auto run = krl_as_test_user("install", install_args("1.2.3"));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(calls(), Calls{request(krl::sh_remove_script(root() / "vise.vst3"))});
    EXPECT_FALSE(fs::exists(root() / "vise.vst3"));
    EXPECT_EQ(krl::installed_version(folder() / "vise.vst3"), "1.2.3");
}

// Without pkexec there is no prompt at all: the text says so instead of blaming a refusal.
TEST_F(AsTestUser, WithoutAWayToAskForRightsTheTextSaysSo) {
    env_.set("PATH", (dir_ / "empty").string());
    fs::create_directory(dir_ / "empty");
    const auto before = listing(root());
    const auto run = krl_as_test_user("install", install_args("1.2.3"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "no way to ask for administrator rights was found (pkexec is not installed): " + root().string() +
                           " stays as it is\n");
    EXPECT_EQ(listing(root()), before);
    EXPECT_TRUE(fs::is_empty(tmp_));
}

// Placed with administrator rights, from an archive whose files only their owner may read,
// by an account whose umask closes everything: the bundle and the folders above it are
// still readable by every account, and writable by none but their owner.
TEST_F(AsTestUser, BundlesPlacedWithRightsAreReadableByEveryAccount) {
    const auto check = [](const fs::path& bundle) {
        for (fs::recursive_directory_iterator it(bundle), end; it != end; ++it) {
            auto mode = it->symlink_status().permissions();
            auto expected = it->is_directory() || it->path().extension() == ".so" ? fs::perms(0755) : fs::perms(0644);
            // With an access list the group bits of the mode are the list's mask (what the
            // granted accounts may do), not the group's rights: only the owner's and
            // everyone's are compared then.
            if (::getxattr(it->path().c_str(), "system.posix_acl_access", nullptr, 0) > 0) {
                mode &= ~fs::perms::group_all;
                expected &= ~fs::perms::group_all;
            }
            EXPECT_EQ(mode, expected) << it->path();
        }
    };
    answer("yes");
    const auto closed_archive = [this](const std::string& version) {
        auto args = install_args(version);
        auto entries = krl::test::bundle_entries("vise", version);
        for (auto& e : entries) e.mode = e.kind == krl::test::ArchiveEntry::folder || e.name.ends_with(".so") ? 0700 : 0600;
        archive_ = krl::test::archive_bytes(entries);
        args["release"]["sha256"] = sha256_hex(archive_);
        args["release"]["size"] = archive_.size();
        return args;
    };
    const mode_t old_umask = ::umask(077);
    // The first install into the closed root: the grant makes the vendor's folder.
    auto run = krl_as_test_user("install", closed_archive("1.2.3"));
    // A folder the account may never write: the bundle is copied in as root.
    const auto fixed = dir_ / "fixed";
    fs::create_directory(fixed);
    env_.set("KRL_VST3_DIR", fixed.string());
    auto copied = krl_as_test_user("install", closed_archive("1.2.4"));
    ::umask(old_umask);

    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(fs::status(folder()).permissions() & fs::perms::others_read, fs::perms::none);
    EXPECT_NE(fs::status(folder()).permissions() & fs::perms::others_exec, fs::perms::none);
    EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::others_write, fs::perms::none);
    check(folder() / "vise.vst3");
    ASSERT_EQ(copied.status, 0) << copied.err;
    check(fixed / "vise.vst3");
    EXPECT_EQ(calls().size(), 2u);
}

// The grant runs as root over the vendor's folder and the bundles it gathers there, while
// the account races it, flipping every file of every gathered bundle between a plain file
// and a link to a file only root may read. Whatever the timing, that file never gains an
// entry for the account: the folder is closed while it is walked, and opened last.
TEST_F(AsTestUser, TheGrantNeverHandsTheAccountAFileOutsideTheFolder) {
    const auto secret = dir_ / "secret";
    write_file(secret, "root's alone");
    fs::permissions(secret, fs::perms(0600));
    // The racer's paths, made before it starts: each gathered bundle and each file in it,
    // with the name of the link that takes its place.
    std::vector<std::string> bundles, hidden, victims, swaps;
    for (int b = 0; b < 20; ++b) {
        const auto bundle = folder() / ("g" + std::to_string(b) + ".vst3");
        bundles.push_back(bundle.string());
        hidden.push_back((folder() / (".link" + std::to_string(b))).string());
        for (int f = 0; f < 10; ++f) {
            victims.push_back((bundle / "Contents" / ("f" + std::to_string(f))).string());
            swaps.push_back((bundle / "Contents" / (".swap" + std::to_string(f))).string());
        }
    }
    const std::string target = secret.string();

    const pid_t racer = ::fork();
    ASSERT_GE(racer, 0);
    if (racer == 0) {  // only system calls from here: the parent has other threads
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0) ::_exit(1);
        for (;;) {
            // Each name swaps places with a link to the secret and back, atomically, so that
            // it is always there: a bundle or file one moment, the link the next.
            for (std::size_t b = 0; b < bundles.size(); ++b) {
                ::symlink(target.c_str(), hidden[b].c_str());
                ::renameat2(AT_FDCWD, bundles[b].c_str(), AT_FDCWD, hidden[b].c_str(), RENAME_EXCHANGE);
            }
            for (std::size_t i = 0; i < victims.size(); ++i) {
                ::symlink(target.c_str(), swaps[i].c_str());
                ::renameat2(AT_FDCWD, victims[i].c_str(), AT_FDCWD, swaps[i].c_str(), RENAME_EXCHANGE);
            }
        }
    }
    struct StopRacer {
        pid_t pid;
        ~StopRacer() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } stop{racer};

    answer("yes");
    for (int round = 0; round < 5; ++round) {
        std::error_code ignored;
        // Out of the racer's way at once, so that the next install asks for the grant again.
        fs::rename(folder(), dir_ / ("done-" + std::to_string(round)), ignored);
        for (int b = 0; b < 20; ++b) {
            const auto bundle = root() / ("g" + std::to_string(b) + ".vst3");
            fs::remove_all(bundle, ignored);
            make_bundle(bundle, "Kavrel Audio", "1.0");
            for (int f = 0; f < 10; ++f) write_file(bundle / "Contents" / ("f" + std::to_string(f)), "part");
        }
        const auto run = krl_as_test_user("install", install_args("1.2.3"));
        EXPECT_EQ(run.status, 0) << "round " << round << ": " << run.err;
        const auto acl = krl::test::run_program({"getfacl", "-pn", secret.string()});
        EXPECT_EQ(acl.out.find("user:" + uid() + ":"), std::string::npos) << "round " << round << ":\n" << acl.out;
        EXPECT_EQ(fs::status(secret).permissions(), fs::perms(0600));
    }
    EXPECT_EQ(calls().size(), 5u);
}

// Work folders in the shared temporary folder cannot be taken beforehand: here krl runs as
// process 1 of a namespace of its own, and every name an install there used to take
// ("kavrel-plugins-manager-1-vise") is another account's folder already.
TEST_F(AsTestUser, AnotherAccountCannotTakeTheWorkFolderBeforehand) {
    if (krl::test::run_program({"unshare", "--pid", "--fork", "true"}).status != 0)
        GTEST_SKIP() << "cannot make a process namespace here";
    const auto shared = dir_ / "shared-tmp";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms(01777));
    for (const char* taken : {"kavrel-plugins-manager-1-vise", "kavrel-plugins-manager-2-vise"}) {
        fs::create_directory(shared / taken);
        fs::permissions(shared / taken, fs::perms(0700));
    }
    const auto own = dir_ / "own";
    fs::create_directory(own);
    ASSERT_EQ(::chown(own.c_str(), uid_, gid_), 0);
    env_.set("TMPDIR", shared.string()).set("KRL_VST3_DIR", own.string());

    const auto run = krl::test::run_program({"unshare", "--pid", "--fork", setpriv_, "--reuid=" + uid(),
                                             "--regid=" + std::to_string(gid_), "--clear-groups", "--",
                                             krl::test::built_program("krl").string(), "invoke", "install",
                                             install_args("1.2.3").dump()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "[\"VST3 1.2.3\"]\n");
    EXPECT_EQ(krl::installed_version(own / "vise.vst3"), "1.2.3");
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(shared)) left.insert(e.path().filename());
    EXPECT_EQ(left, (std::set<std::string>{"kavrel-plugins-manager-1-vise", "kavrel-plugins-manager-2-vise"}));
}

}  // namespace
