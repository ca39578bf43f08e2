// Naming the program that has a plug-in loaded, before the plug-in is replaced or removed.
#include <gtest/gtest.h>

#include "manager/install/install.hpp"
#include "manager/install/plugin_folders.hpp"
#include "manager/install/plugin_in_use.hpp"
#include "manager/install/uninstall.hpp"
#include "platform/platform.hpp"
#include "support/archive_maker.hpp"
#include "support/catalogue_records.hpp"
#include "support/digest.hpp"
#include "support/test_support.hpp"

#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

namespace fs = std::filesystem;

TEST(PluginInUse, TheWarningNamesTheProgramItsProcessAndWhatToDo) {
    EXPECT_EQ(krl::in_use_text({4242, "Studio Host.exe"}, krl::BundleChange::update),
              "Studio Host.exe (process 4242) has this plug-in loaded: close it, or rescan in it after the update");
    const auto removal = krl::in_use_text({7, "host"}, krl::BundleChange::removal);
    EXPECT_EQ(removal, "host (process 7) has this plug-in loaded: close it, or rescan in it after the removal");
    EXPECT_TRUE(krl::is_in_use_note(removal));
    EXPECT_FALSE(krl::is_in_use_note("VST3 2.0.0"));
}

#ifndef _WIN32

// A stand-in host: krl-map-file holding one file of a bundle until it is told to end.
class Holder {
public:
    Holder(const char* how, const fs::path& file) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string path = file.string();
        const char* argv[] = {KRL_MAP_FILE, how, path.c_str(), nullptr};
        if (posix_spawn(&pid_, KRL_MAP_FILE, &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        char ready[6] = {};
        if (pid_ > 0) ready_ = ::read(out[0], ready, 5) == 5 && std::string(ready) == "ready";
        ::close(out[0]);
    }
    ~Holder() { end(); }
    void end() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    bool ready() const { return ready_; }
    unsigned long pid() const { return static_cast<unsigned long>(pid_); }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    bool ready_ = false;
};

class PluginInUseTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.server().Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            res.set_content(files_[req.matches[1]], "application/zip");
        });
        server_.start();
        fs::create_directories(dir_ / "tmp");
        krl::test::use_runtime_dir(env_, dir_ / "run");
        env_.set("TMPDIR", (dir_ / "tmp").string())
            .set("HOME", (dir_ / "home").string())
            .set("KRL_VST3_ROOT", (dir_ / "vst3").string())
            .unset("KRL_VST3_DIR")
            .unset("KRL_AU_DIR");
    }
    krl::Release serve(const std::string& version) {
        auto entries = krl::test::bundle_entries("vise", version);
        entries.push_back({krl::test::ArchiveEntry::file, "vise.vst3/Contents/x86_64-linux/vise.so",
                           std::string(8192, 'v') + version, 0});
        files_[version] = krl::test::archive_bytes(entries);
        krl::Release release;
        release.version = version;
        release.platform = std::string(krl::platform::platform_name());
        release.url = server_.url() + "/files/" + version;
        release.sha256 = krl::test::sha256_hex(files_[version]);
        release.size = files_[version].size();
        return release;
    }
    std::vector<std::string> install(const std::string& version) {
        return krl::install_plugin("vise", serve(version), [](std::uint64_t, std::uint64_t) {});
    }
    fs::path library() const { return dir_ / "vst3" / "Kavrel Audio" / "vise.vst3" / "Contents" / "x86_64-linux" / "vise.so"; }

    krl::test::ScratchDir dir_;
    krl::test::EnvGuard env_;
    krl::test::LoopbackServer server_;
    std::map<std::string, std::string> files_;
};

TEST_F(PluginInUseTest, AHostThatMapsOrOpensTheBundleIsNamedByTheUpdateAndTheUninstall) {
    ASSERT_EQ(install("1.0.0"), std::vector<std::string>{"VST3 1.0.0"});
    for (const char* how : {"map", "open"}) {
        SCOPED_TRACE(how);
        Holder host(how, library());
        ASSERT_TRUE(host.ready());
        const std::string warning = "krl-map-file (process " + std::to_string(host.pid()) +
                                    ") has this plug-in loaded: close it, or rescan in it after the update";
        EXPECT_EQ(install("2.0.0"), (std::vector<std::string>{"VST3 2.0.0", warning}));
        // The host still holds the old, removed files: the new bundle is not loaded by anyone.
        EXPECT_EQ(install("1.0.0"), std::vector<std::string>{"VST3 1.0.0"});
    }
    {
        Holder host("map", library());
        ASSERT_TRUE(host.ready());
        EXPECT_EQ(krl::uninstall_plugin("vise"),
                  (std::vector<std::string>{"VST3 removed", "krl-map-file (process " + std::to_string(host.pid()) +
                                                                ") has this plug-in loaded: close it, or rescan in it after the removal"}));
    }
    ASSERT_EQ(install("1.0.0"), std::vector<std::string>{"VST3 1.0.0"});
    Holder ended("map", library());
    ASSERT_TRUE(ended.ready());
    ended.end();
    EXPECT_EQ(install("2.0.0"), std::vector<std::string>{"VST3 2.0.0"});  // a host that closed is not named
}

#endif

}  // namespace
