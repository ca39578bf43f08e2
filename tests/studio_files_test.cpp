// The files of a studio against what can go wrong with them, through the real krl and the
// development server: a bundle interrupted at several points, a bundle folder another
// account can change while apply reads it, links planted where bundle and export write,
// files that never end, the exit codes of apply, and apply --from run as root.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/archive_maker.hpp"
#include "support/dev_server.hpp"
#include "support/digest.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class StudioFiles : public ::testing::Test {
protected:
    void SetUp() override { start({}); }

    void start(std::vector<std::string> server_args) {
        fs::create_directories(dir_ / "tmp");
        krl::test::use_runtime_dir(env_, dir_ / "run");
        server_args.insert(server_args.end(), {"--codes-file", (dir_ / "codes.txt").string()});
        server_ = std::make_unique<krl::test::DevServerProcess>(server_args);
        env_.set("KRL_SERVER", server_->url())
            .set("KRL_SESSION_FILE", (dir_ / "session.json").string())
            .set("TMPDIR", (dir_ / "tmp").string())
            .unset("KRL_VST3_DIR")
            .unset("KRL_AU_DIR");
        use_machine("first");
        ASSERT_EQ(krl::test::sign_in_with_krl("ann@example.com", dir_ / "codes.txt"), "");
        const auto run = krl({"invoke", "products", "{}"});
        ASSERT_EQ(run.status, 0) << run.err;
        const json answer = json::parse(run.out);
        for (const auto& p : answer["products"])
            for (const auto& r : p["history"])
                releases_[p["id"].get<std::string>()][r["version"].get<std::string>()] = r;
    }

    void use_machine(const std::string& name) {
        root_ = dir_ / name;
        env_.set("KRL_VST3_ROOT", root_.string());
    }
    fs::path plugins() const { return root_ / "Kavrel Audio"; }

    krl::test::ProcessResult krl(std::vector<std::string> args) {
        args.insert(args.begin(), krl::test::built_program("krl").string());
        return krl::test::run_program(args);
    }

    // krl with a time limit: a run that would never end fails the test instead of hanging it.
    krl::test::ProcessResult krl_within(std::chrono::seconds limit, std::vector<std::string> args) {
        args.insert(args.begin(), {"timeout", "-s", "KILL", std::to_string(limit.count()),
                                   krl::test::built_program("krl").string()});
        return krl::test::run_program(args);
    }

    json entry(const std::string& id, const std::string& version) {
        return {{"id", id}, {"version", version}, {"sha256", releases_.at(id).at(version)["sha256"]}};
    }
    fs::path write_manifest(const json& products, const std::string& name = "manifest.json") {
        krl::test::write_file(dir_ / name, json{{"server", server_->url()}, {"products", products}}.dump());
        return dir_ / name;
    }

    // The VST3 version of each product installed on the current machine.
    std::map<std::string, std::string> installed() {
        const auto run = krl({"invoke", "products", "{}"});
        EXPECT_EQ(run.status, 0) << run.err;
        std::map<std::string, std::string> found;
        const json answer = json::parse(run.out);
        for (const auto& p : answer["products"])
            if (p["installed"]["vst3"].is_string())
                found[p["id"].get<std::string>()] = p["installed"]["vst3"].get<std::string>();
        return found;
    }

    krl::test::ScratchDir dir_;
    krl::test::EnvGuard env_;
    std::unique_ptr<krl::test::DevServerProcess> server_;
    fs::path root_;
    std::map<std::string, std::map<std::string, json>> releases_;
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
                for (const auto& [file, sha] : wanted)
                    if (sums.find(file) != std::string::npos) EXPECT_NE(sums.find(sha + "  " + file + "\n"), std::string::npos);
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
        expect_only_checked_files(folder, manifest_text);
        // Nothing of the run is left in the folder either.
        for (const auto& e : fs::directory_iterator(folder)) EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
    }

    // A good folder, refreshed and interrupted at the same points: still good.
    const fs::path good = dir_ / "good";
    const auto made = krl({"bundle", manifest.string(), good.string()});
    ASSERT_EQ(made.status, 0) << made.err;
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
        expect_only_checked_files(good, manifest_text);
        use_machine("from-good-" + std::to_string(i));
        const auto applied = krl({"apply", manifest.string(), "--from", good.string()});
        EXPECT_EQ(applied.status, 0) << applied.out << applied.err;
        EXPECT_EQ(installed(), (std::map<std::string, std::string>{{"big-test", "1.0.0"}, {"prism-eq", "2.0.3"}, {"vise", "3.0.1"}}));
    }
}

}  // namespace
