#include "support/dev_server_account.hpp"

namespace krl::test {

namespace fs = std::filesystem;

void DevServerAccount::start_signed_in(std::vector<std::string> server_args, const std::string& session_file) {
    fs::create_directories(dir_ / "tmp");
    use_runtime_dir(env_, dir_ / "run");
    server_args.insert(server_args.end(), {"--codes-file", (dir_ / "codes.txt").string()});
    server_ = std::make_unique<DevServerProcess>(server_args);
    env_.set("KRL_SERVER", server_->url())
        .set("KRL_SESSION_FILE", (dir_ / session_file).string())
        .set("KRL_VST3_ROOT", (dir_ / "vst3").string())
        .set("TMPDIR", (dir_ / "tmp").string())
        .unset("KRL_VST3_DIR")
        .unset("KRL_AU_DIR");
    ASSERT_EQ(sign_in_with_krl("ann@example.com", dir_ / "codes.txt"), "");
}

ProcessResult DevServerAccount::krl(std::vector<std::string> args) {
    args.insert(args.begin(), built_program("krl").string());
    return run_program(args);
}

}  // namespace krl::test
