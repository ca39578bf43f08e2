// A test fixture with an account of its own signed in, through the built krl, at a
// development server of its own: the scratch folder holds the session file, the temporary
// folder, the account's runtime folder and the server's sign-in codes. Linux only, as the
// server runs as a child process there.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/dev_server.hpp"
#include "support/test_support.hpp"

namespace krl::test {

class DevServerAccount : public ::testing::Test {
protected:
    // The usual server, signed in.
    void SetUp() override { start_signed_in(); }

    // Starts the server with `server_args` and its --codes-file, points krl at it
    // (KRL_SERVER, KRL_SESSION_FILE at `session_file` under the scratch folder, TMPDIR,
    // KRL_VST3_ROOT at vst3/, no KRL_VST3_DIR or KRL_AU_DIR) and signs ann@example.com in.
    // A server that does not come up throws; a sign-in that fails is a fatal failure of the
    // test, which a caller that goes on after it checks with HasFatalFailure(). Call from
    // the test's thread.
    void start_signed_in(std::vector<std::string> server_args = {}, const std::string& session_file = "session.json");

    // Runs the built krl with the arguments and waits for it. Call from any thread.
    ProcessResult krl(std::vector<std::string> args);

    ScratchDir dir_;
    EnvGuard env_;
    std::unique_ptr<DevServerProcess> server_;
};

}  // namespace krl::test
