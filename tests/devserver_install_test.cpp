// The whole round against the development server: sign in, list, install an older and then
// the newest release, see the list follow, uninstall; through the real krl, as a user would.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/dev_server_account.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Adds two helpers to DevServerAccount, whose krl() runs the program and whose dir_ holds what
// this test installs.
class WithDevServer : public krl::test::DevServerAccount {
protected:
    // The arguments travel as one JSON text. With --events, progress goes to the error output, so
    // standard output holds the command's answer alone.
    krl::test::ProcessResult invoke(const std::string& command, const json& args) {
        return krl({"invoke", "--events", command, args.dump()});
    }
    // Asks for the list afresh on each call, so a call after an install or uninstall sees the new
    // state. An id not in the list gives a JSON null.
    json product(const std::string& id) {
        const auto run = invoke("products", json::object());
        EXPECT_EQ(run.status, 0) << run.err;
        const json answer = json::parse(run.out);
        for (const auto& p : answer["products"])
            if (p["id"] == id) return p;
        return nullptr;
    }
};

TEST_F(WithDevServer, InstallUpdateAndUninstallAPlugin) {
    auto prism = product("prism-eq");
    ASSERT_TRUE(prism.is_object());
    EXPECT_EQ(prism["installed"], json({{"au", nullptr}, {"vst3", nullptr}}));
    // Two releases are needed because history[1] is read below as the older one.
    ASSERT_GE(prism["history"].size(), 2u);
    for (const auto& release : prism["history"]) EXPECT_EQ(release["platform"], "linux");
    const std::string newest = prism["latest"]["version"];
    const std::string older = prism["history"][1]["version"];

    auto run = krl({"install", "prism-eq", "--version", older});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("VST3 " + older + "\n"), std::string::npos) << run.out;
    EXPECT_EQ(product("prism-eq")["installed"]["vst3"], older);
    run = krl({"products"});
    EXPECT_NE(run.out.find("Prism EQ (prism-eq)"), std::string::npos) << run.out;
    // The older release is on disk while a newer one is listed, so the plain list must offer the
    // update.
    EXPECT_NE(run.out.find("update available"), std::string::npos) << run.out;

    run = invoke("install", {{"product", "prism-eq"}, {"release", prism["latest"]}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "[\"VST3 " + newest + "\"]\n");
    // Several events may have been written. The search finds the last "event" key, then steps back
    // to the brace before it. That brace opens the event itself because "event" comes ahead of the
    // nested "payload".
    const auto last_event = run.err.substr(run.err.rfind('{', run.err.rfind("\"event\"")));
    const auto event = json::parse(last_event);
    EXPECT_EQ(event["event"], "install-progress");
    EXPECT_EQ(event["payload"]["done"], prism["latest"]["size"]);
    EXPECT_EQ(event["payload"]["total"], prism["latest"]["size"]);
    EXPECT_EQ(product("prism-eq")["installed"]["vst3"], newest);
    EXPECT_TRUE(fs::exists(dir_ / "vst3" / "Kavrel Audio" / "prism-eq.vst3" / "Contents" / "Info.plist"));

    run = krl({"uninstall", "prism-eq"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "VST3 removed\n");
    EXPECT_EQ(product("prism-eq")["installed"]["vst3"], nullptr);
    // Uninstalling twice is no error: the second run just finds nothing.
    EXPECT_EQ(krl({"uninstall", "prism-eq"}).out, "Nothing to remove\n");
    // Neither the two installs nor the uninstall may leave working files behind.
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(WithDevServer, TheServersTextsReachTheUser) {
    auto run = krl({"install", "no-such-plugin"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "krl: no such product\n");
    invoke("sign_out", json::object());
    run = krl({"products"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "krl: sign in first\n");
}

}  // namespace
