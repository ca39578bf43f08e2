// Installs from the development server while it cuts every answer short: the download is
// taken up where it broke off, the plug-in is installed whole, and the bytes the server
// sent stay close to the file's size.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "support/dev_server.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class CutServer : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "tmp");
        krl::test::use_runtime_dir(env_, dir_ / "run");
        env_.set("KRL_SESSION_FILE", (dir_ / "session.json").string())
            .set("KRL_VST3_ROOT", (dir_ / "vst3").string())
            .set("TMPDIR", (dir_ / "tmp").string())
            .set("KRL_DOWNLOAD_RETRIES", "3")
            .unset("KRL_VST3_DIR")
            .unset("KRL_AU_DIR");
    }

    // A development server with the large plug-in "big-test" (its archive kept in one data
    // folder for every server of the test) and the extra options; signed in to it.
    std::unique_ptr<krl::test::DevServerProcess> start(std::vector<std::string> extra) {
        std::vector<std::string> args = {"--codes-file", (dir_ / "codes.txt").string(), "--data",
                                         (dir_ / "data").string(), "--big-release-mb", "16"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto server = std::make_unique<krl::test::DevServerProcess>(args);
        env_.set("KRL_SERVER", server->url());
        EXPECT_EQ(krl::test::sign_in_with_krl("cut@example.com", dir_ / "codes.txt"), "");
        return server;
    }

    krl::test::ProcessResult invoke(const std::string& command, const json& args) {
        return krl::test::run_program(
            {krl::test::built_program("krl").string(), "invoke", "--events", command, args.dump()});
    }

    json big_test() {
        const auto run = invoke("products", json::object());
        EXPECT_EQ(run.status, 0) << run.err;
        if (run.status != 0) return nullptr;
        const json answer = json::parse(run.out);
        for (const auto& p : answer["products"])
            if (p["id"] == "big-test") return p;
        return nullptr;
    }

    krl::test::ScratchDir dir_;
    krl::test::EnvGuard env_;
};

TEST_F(CutServer, InstallsALargeReleaseCutAtSeveralPoints) {
    std::uint64_t size = 0;
    {
        auto plain = start({});
        const json product = big_test();
        ASSERT_TRUE(product.is_object());
        size = product["latest"]["size"].get<std::uint64_t>();
    }
    ASSERT_GE(size, 16u << 20);
    for (const int cuts : {1, 3, 5}) {
        SCOPED_TRACE(std::to_string(cuts) + " cuts");
        fs::remove_all(dir_ / "vst3");
        // Every answer ends after this many bytes: the file comes in cuts + 1 answers.
        const std::uint64_t cut_after = size / (cuts + 1) + 1;
        auto server = start({"--cut-after", std::to_string(cut_after)});
        const json product = big_test();
        ASSERT_TRUE(product.is_object());
        const json release = product["latest"];
        const std::string version = release["version"];
        const std::string path = release["url"].get<std::string>().substr(server->url().size());

        const auto run = invoke("install", {{"product", "big-test"}, {"release", release}});
        ASSERT_EQ(run.status, 0) << run.err.substr(0, 2000);
        EXPECT_EQ(run.out, "[\"VST3 " + version + "\"]\n");
        EXPECT_EQ(big_test()["installed"]["vst3"], version);
        EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));

        // The page's progress never goes back and ends at the file's size.
        std::istringstream events(run.err);
        std::uint64_t last = 0;
        int reports = 0;
        for (std::string line; std::getline(events, line);) {
            const json event = json::parse(line);
            if (event["event"] != "install-progress") continue;
            const auto done = event["payload"]["done"].get<std::uint64_t>();
            EXPECT_GE(done, last);
            last = done;
            ++reports;
        }
        EXPECT_GT(reports, 0);
        EXPECT_EQ(last, size);

        // What the server sent: the cut answers and the last, whole one.
        ASSERT_TRUE(server->wait_for_line({"sent ", path + " from byte", "(complete)"}));
        const std::regex sent_line("krl-devserver: sent (\\d+) bytes of (\\S+) from byte (\\d+) \\((cut|complete)\\)");
        std::uint64_t sent = 0;
        int cut_answers = 0;
        for (const auto& line : server->output_lines()) {
            std::smatch m;
            if (!std::regex_match(line, m, sent_line) || m[2] != path) continue;
            sent += std::stoull(m[1]);
            cut_answers += m[4] == "cut";
        }
        EXPECT_EQ(cut_answers, cuts);
        EXPECT_GE(sent, size);
        EXPECT_LE(static_cast<double>(sent), 1.05 * static_cast<double>(size));
    }
}

}  // namespace
