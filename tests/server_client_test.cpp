#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#ifdef _WIN32
#include <winsock2.h>  // Winsock is started by httplib, which test_support.hpp includes
using socklen_t = int;
#else
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>
#endif

#include "manager/account/session.hpp"
#include "manager/account/signed_in_request.hpp"
#include "manager/base/command_error.hpp"
#include "manager/network/server_client.hpp"
#include "support/test_support.hpp"

using krl::test::EnvGuard;
using krl::test::LoopbackServer;
using krl::test::ScratchDir;

namespace {

#ifdef _WIN32
void close_socket(SOCKET s) { closesocket(s); }
#else
void close_socket(int fd) { close(fd); }
#endif

std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const krl::CommandError& e) {
        return e.what();
    }
    return "(no error)";
}

struct Seen {
    std::mutex mutex;
    std::string path, body, content_type, authorization;
    bool has_authorization = false;
    int count = 0;
};

void record(Seen& seen, const httplib::Request& req) {
    std::lock_guard lock(seen.mutex);
    seen.path = req.path;
    seen.body = req.body;
    seen.content_type = req.get_header_value("Content-Type");
    seen.has_authorization = req.has_header("Authorization");
    seen.authorization = req.get_header_value("Authorization");
    ++seen.count;
}

class ServerClient : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("KRL_SESSION_FILE", (dir / "session.json").string());
    }
    void use_server(const std::string& url) { env.set("KRL_SERVER", url); }
    ScratchDir dir;
    EnvGuard env;
};

TEST_F(ServerClient, RequestOnTheWire) {
    EXPECT_EQ(krl::request_address("http://h:1///", "/v1/app"), "http://h:1/v1/app");
    EXPECT_EQ(krl::request_address("http://h:1", "/v1/app"), "http://h:1/v1/app");

    Seen seen;
    LoopbackServer server;
    server.server().Post("/v1/auth/verify", [&](const httplib::Request& req, httplib::Response& res) {
        record(seen, req);
        res.set_content(R"({"ok":true})", "application/json");
    });
    server.server().Get("/v1/app", [&](const httplib::Request& req, httplib::Response& res) {
        record(seen, req);
        res.set_content(R"({"releases":[]})", "application/json");
    });
    server.start();
    use_server(server.url() + "///");

    auto answer = krl::server_request("POST", "/v1/auth/verify", std::nullopt,
                                      nlohmann::json{{"email", "a@b.c"}, {"code", "123456"}});
    EXPECT_EQ(answer, nlohmann::json({{"ok", true}}));
    EXPECT_EQ(seen.path, "/v1/auth/verify");
    EXPECT_EQ(seen.body, R"({"code":"123456","email":"a@b.c"})");
    EXPECT_EQ(seen.content_type, "application/json");
    EXPECT_FALSE(seen.has_authorization);

    krl::server_request("GET", "/v1/app", std::string("tok"), std::nullopt);
    EXPECT_EQ(seen.path, "/v1/app");
    EXPECT_EQ(seen.authorization, "Bearer tok");
    EXPECT_EQ(seen.body, "");
}

TEST_F(ServerClient, ErrorAnswers) {
    struct Case {
        int status;
        std::string body;
        std::string expected;
    };
    const Case cases[] = {
        {400, R"({"detail":{"message":"wrong code"}})", "wrong code"},
        {400, R"({"detail":"wrong code"})", "server error 400"},
        {400, R"({"message":"wrong code"})", "server error 400"},
        {403, R"({"detail":{"message":5}})", "server error 403"},
        {502, "<html><body>Bad gateway</body></html>", "server error 502"},
        {500, "", "server error 500"},
        {429, R"({"detail":{"message":"too many codes: try again in an hour"}})", "too many codes: try again in an hour"},
    };
    LoopbackServer server;
    const Case* current = nullptr;
    server.server().Post("/v1/x", [&](const httplib::Request&, httplib::Response& res) {
        res.status = current->status;
        res.set_content(current->body, "application/json");
    });
    server.start();
    use_server(server.url());
    for (const auto& c : cases) {
        current = &c;
        EXPECT_EQ(error_of([] { krl::server_request("POST", "/v1/x", std::nullopt, nlohmann::json::object()); }),
                  c.expected)
            << c.status << " " << c.body;
    }
}

TEST_F(ServerClient, OnlyARejectedTokenEndsTheSession) {
    LoopbackServer server;
    int status = 401;
    server.server().Get("/v1/products", [&](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(R"({"detail":{"message":"the session has ended: sign in again"}})", "application/json");
    });
    server.start();
    use_server(server.url());
    const auto file = dir / "session.json";

    const krl::Session session{server.url(), "e", "tok"};
    krl::save_session(session);
    EXPECT_EQ(error_of([] { krl::server_request("GET", "/v1/products", std::nullopt, std::nullopt); }),
              "the session has ended: sign in again");
    EXPECT_TRUE(std::filesystem::exists(file)) << "401 without a token";

    status = 500;
    EXPECT_EQ(error_of([&] { krl::signed_in_request(session, "GET", "/v1/products", std::nullopt); }),
              "the session has ended: sign in again");
    EXPECT_TRUE(std::filesystem::exists(file)) << "500 with a token";

    // The HTTP client only reports the refusal; the session is ended by its owner.
    status = 401;
    EXPECT_THROW(krl::server_request("GET", "/v1/products", std::string("tok"), std::nullopt), krl::TokenRefused);
    EXPECT_TRUE(std::filesystem::exists(file)) << "401 to the client alone";
    EXPECT_EQ(error_of([&] { krl::signed_in_request(session, "GET", "/v1/products", std::nullopt); }),
              "the session has ended: sign in again");
    EXPECT_FALSE(std::filesystem::exists(file)) << "401 with a token";
}

TEST_F(ServerClient, SuccessBodies) {
    LoopbackServer server;
    std::string body;
    server.server().Get("/v1/x", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/json");
    });
    server.start();
    use_server(server.url());
    auto get = [] { return krl::server_request("GET", "/v1/x", std::nullopt, std::nullopt); };

    body = "";
    EXPECT_EQ(error_of(get).rfind("Failed to read JSON: ", 0), 0u) << error_of(get);
    body = "<html>ok</html>";
    EXPECT_EQ(error_of(get).rfind("Failed to read JSON: ", 0), 0u);
    body = "null";
    EXPECT_TRUE(get().is_null());
    body = R"({"a":[1,2]})";
    EXPECT_EQ(get()["a"][1], 2);

    // A huge answer is refused instead of filling memory.
    body = "[" + std::string(krl::kMaxAnswerBytes, ' ') + "]";
    EXPECT_EQ(error_of(get), "the server's answer is too large (more than 32 MiB)");
}

TEST_F(ServerClient, Redirects) {
    Seen other_seen;
    LoopbackServer other;  // another port: another origin, must never see the token
    other.server().Get("/v1/landing", [&](const httplib::Request& req, httplib::Response& res) {
        record(other_seen, req);
        res.set_content(R"({"landed":true})", "application/json");
    });
    other.start();

    LoopbackServer server;
    server.server().Get("/v1/away", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(other.url() + "/v1/landing");
    });
    int hops = 0;
    server.server().Get("/v1/loop", [&](const httplib::Request&, httplib::Response& res) {
        ++hops;
        res.set_redirect("/v1/loop");
    });
    server.server().Get("/v1/ftp", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("ftp://127.0.0.1/x");
    });
    server.start();
    use_server(server.url());

    auto answer = krl::server_request("GET", "/v1/away", std::string("secret"), std::nullopt);
    EXPECT_EQ(answer["landed"], true);
    EXPECT_EQ(other_seen.count, 1);
    EXPECT_FALSE(other_seen.has_authorization);

    const auto loop = error_of([] { krl::server_request("GET", "/v1/loop", std::nullopt, std::nullopt); });
    EXPECT_EQ(loop.rfind("cannot reach the licence server (", 0), 0u) << loop;
    EXPECT_EQ(hops, 6);  // the first request and five redirects

    const auto ftp = error_of([] { krl::server_request("GET", "/v1/ftp", std::nullopt, std::nullopt); });
    EXPECT_EQ(ftp.rfind("cannot reach the licence server (", 0), 0u) << ftp;
}

TEST_F(ServerClient, NoServerListening) {
    // Take a free port and close it again, so nothing listens there.
    auto fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close_socket(fd);
    use_server("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
    const auto text = error_of([] { krl::server_request("GET", "/v1/app", std::nullopt, std::nullopt); });
    EXPECT_EQ(text.rfind("cannot reach the licence server (", 0), 0u) << text;
    EXPECT_EQ(text.back(), ')');
}

TEST_F(ServerClient, SilentServerTimesOutAfterThirtySeconds) {
    // Accepts the connection and never answers.
    auto fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    use_server("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
    const auto start = std::chrono::steady_clock::now();
    const auto text = error_of([] { krl::server_request("GET", "/v1/app", std::nullopt, std::nullopt); });
    const auto waited = std::chrono::steady_clock::now() - start;
    close_socket(fd);
    EXPECT_EQ(text.rfind("cannot reach the licence server (", 0), 0u) << text;
    EXPECT_GE(waited, std::chrono::seconds(29));
    EXPECT_LT(waited, std::chrono::seconds(40));
}

}  // namespace
