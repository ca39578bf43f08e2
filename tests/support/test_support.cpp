#include "support/test_support.hpp"

#include <fstream>

namespace krl::test {

LoopbackServer::LoopbackServer() = default;

void LoopbackServer::start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackServer::~LoopbackServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::filesystem::path built_program(const std::string& name) {
    for (const char* sub : {"src/cli", "devserver", "src/shell", "."}) {
        auto candidate = std::filesystem::path(KRL_BINARY_DIR) / sub / (name + kProgramSuffix);
        if (std::filesystem::exists(candidate)) return candidate;
    }
    return std::filesystem::path(KRL_BINARY_DIR) / (name + kProgramSuffix);
}

std::filesystem::path use_runtime_dir(EnvGuard& env, const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    env.set("XDG_RUNTIME_DIR", folder.string());
    return folder;
}

}  // namespace krl::test
