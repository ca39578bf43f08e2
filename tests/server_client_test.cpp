#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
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
#include "manager/base/closing.hpp"
#include "manager/network/cancel.hpp"
#include "manager/network/server_client.hpp"
#include "support/test_support.hpp"

using krl::test::EnvGuard;
using krl::test::LoopbackServer;
using krl::test::ScratchDir;

namespace {

#ifdef _WIN32
void close_socket(SOCKET s) { closesocket(s); }
// Winsock raises no signal when the peer has gone, so send needs no flag here.
constexpr int kNoSignal = 0;
#else
void close_socket(int fd) { close(fd); }
constexpr int kNoSignal = MSG_NOSIGNAL;  // a client that hung up is a failed send, not a signal
#endif

// A server below HTTP: each connection gets the request's first line and writes whatever
// bytes the test's script says, as a broken or hostile server would.
class RawServer {
public:
    using Socket = decltype(socket(0, 0, 0));
    // say(bytes) is false once the client has gone; wait_for_hang_up() returns when it goes.
    struct Connection {
        std::function<bool(std::string_view)> say;
        std::function<void()> wait_for_hang_up;
    };
    using Script = std::function<void(const std::string& request_line, Connection& connection)>;

    // The socket is bound and listening and the port is known before the constructor returns, so
    // url() can be used at once and an early client waits in the backlog.
    explicit RawServer(Script script) : script_(std::move(script)) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        // The port stays zero from the braces above, which lets the system pick a free one;
        // getsockname reads back which one it was.
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(listener_, 16);
        socklen_t len = sizeof addr;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, because the thread uses listener_ and script_ as soon as it runs.
        acceptor_ = std::thread([this] {
            while (true) {
                Socket client = accept(listener_, nullptr, nullptr);
                // stop_ is checked after accept returns, since accept is where the thread sleeps.
                // The connection that the destructor makes to wake it is closed here and gets no
                // script. The cast of -1 matches the failure value both on POSIX and for the
                // unsigned Winsock handle.
                if (stop_ || client == static_cast<Socket>(-1)) {
                    if (client != static_cast<Socket>(-1)) close_socket(client);
                    return;
                }
                // A thread per connection lets one script stall while others are served, so a
                // script may run several times at once.
                connections_.emplace_back([this, client] { serve(client); });
            }
        });
    }
    ~RawServer() {
        // Has to be set before the wake-up connection below: otherwise the acceptor could take
        // that connection for a client and go back to waiting in accept.
        stop_ = true;
        // Wake the acceptor with a connection of its own, then let every script see its end.
        Socket wake = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<unsigned short>(port_));
        connect(wake, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // Joined before the loop below, because the acceptor is what appends to connections_;
        // after this the vector no longer changes.
        acceptor_.join();
        close_socket(wake);
        // A script blocked in recv is not woken by stop_, it ends when its client closes. Requests
        // therefore have to be finished before the server is destroyed, which the tests get by
        // declaring their futures after the server.
        for (auto& connection : connections_) connection.join();
        close_socket(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    // Reads the request head, runs the script on it and closes the socket when the script returns.
    // A script that wants the client to see a stall rather than a closed connection must therefore
    // keep running.
    void serve(Socket client) {
        std::string request;
        char buffer[4096];
        // Reads up to the blank line that ends the headers, which may arrive in several pieces. A
        // client that leaves early ends the loop too, and the script then gets whatever came.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const auto n = recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        Connection connection{
            [this, client](std::string_view bytes) {
                // A partial send counts as failure as well. The casts bridge the platforms:
                // Winsock takes an int length and returns int, POSIX returns a signed size.
                return !stop_ && send(client, bytes.data(), static_cast<int>(bytes.size()), kNoSignal) ==
                                     static_cast<decltype(send(client, "", 0, 0))>(bytes.size());
            },
            [this, client] {
                char byte;
                // Bytes that still arrive are dropped; zero means the client closed, a negative
                // result that the connection failed.
                while (!stop_ && recv(client, &byte, 1, 0) > 0) {
                }
            }};
        script_(request.substr(0, request.find("\r\n")), connection);
        close_socket(client);
    }

    Script script_;
    Socket listener_;
    int port_ = 0;
    // Atomic because the destroying thread sets it while the acceptor and the connection threads
    // read it.
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> connections_;
};

// Returns the text of the CommandError, or a marker that matches no expected text, so a call that
// wrongly succeeds shows up as a readable mismatch. Other exception types pass through and fail
// the test.
std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const krl::CommandError& e) {
        return e.what();
    }
    return "(no error)";
}

// What a handler saw of the latest request, plus the number of requests. It is written on a server
// thread and read by the test after the request has returned.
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
    // Kept apart from the value, because get_header_value gives an empty string for a missing
    // header and for an empty one alike.
    seen.has_authorization = req.has_header("Authorization");
    seen.authorization = req.get_header_value("Authorization");
    ++seen.count;
}

class ServerClient : public ::testing::Test {
protected:
    void SetUp() override {
        // Points the session file into the scratch directory, so that saving and ending sessions
        // here does not touch a real one.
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
    // The extra slashes check that the joining tested above also holds for the configured address:
    // the path must still arrive as /v1/auth/verify.
    use_server(server.url() + "///");

    auto answer = krl::server_request("POST", "/v1/auth/verify", std::nullopt,
                                      nlohmann::json{{"email", "a@b.c"}, {"code", "123456"}});
    EXPECT_EQ(answer, nlohmann::json({{"ok", true}}));
    EXPECT_EQ(seen.path, "/v1/auth/verify");
    // nlohmann::json keeps object keys sorted, so code comes before email although the test lists
    // them the other way round.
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
    // Only a string at detail.message is shown to the user. A detail that is itself a string, a
    // message at the top level, a number, HTML or an empty body all fall back to the status code.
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
    // The one handler serves all cases through this pointer, which the loop sets before each
    // request.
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

TEST(RetryAfter, ReadsDelaySecondsAndHttpDates) {
    // Sun, 06 Nov 1994 08:49:37 GMT
    const std::time_t now = 784111777;
    struct Case {
        std::string value;
        std::optional<long long> seconds;
    };
    const Case cases[] = {
        {"120", 120},
        {"0", 0},
        {"86400", 86400},
        {"86401", 86400},                         // cut to a day
        {"99999999999999999999", 86400},          // far past what a long holds
        {"Sun, 06 Nov 1994 08:51:37 GMT", 120},   // the date form HTTP sends
        {"Sunday, 06-Nov-94 08:50:37 GMT", 60},   // the obsolete forms it still allows
        {"Sun Nov  6 08:49:47 1994", 10},
        {"Sun, 06 Nov 1994 08:00:00 GMT", 0},     // a date gone by: no wait
        {"Mon, 07 Nov 1994 18:49:37 GMT", 86400},
        {"", std::nullopt},
        {"-5", std::nullopt},
        {"1.5", std::nullopt},
        {"12 ", std::nullopt},
        {"soon", std::nullopt},
        {"120, 60", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto wait = krl::read_retry_after(c.value, now);
        ASSERT_EQ(wait.has_value(), c.seconds.has_value()) << "'" << c.value << "'";
        if (wait) EXPECT_EQ(wait->count(), *c.seconds) << "'" << c.value << "'";
    }
}

TEST_F(ServerClient, ABusyServerSaysWhenToComeBackWithTheSameText) {
    struct Case {
        int status;
        std::string retry_after;
        std::optional<long long> wait;  // nothing: an ordinary failure
    };
    const Case cases[] = {
        {503, "30", 30}, {429, "7", 7}, {503, "", std::nullopt}, {503, "later", std::nullopt},
        {500, "30", std::nullopt},  // only a server that is busy asks to be left alone
        {302, "30", std::nullopt},  // a redirect's header is not the final answer's
    };
    LoopbackServer server;
    const Case* current = nullptr;
    server.server().Get("/v1/x", [&](const httplib::Request&, httplib::Response& res) {
        res.status = current->status;
        if (!current->retry_after.empty()) res.set_header("Retry-After", current->retry_after);
        if (current->status == 302) res.set_header("Location", "/v1/y");
        res.set_content(R"({"detail":{"message":"busy now"}})", "application/json");
    });
    server.server().Get("/v1/y", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 503;
        res.set_content(R"({"detail":{"message":"busy now"}})", "application/json");
    });
    server.start();
    use_server(server.url());
    for (const auto& c : cases) {
        current = &c;
        std::optional<long long> wait;
        std::string text;
        try {
            krl::server_request_text("GET", "/v1/x", std::nullopt, std::nullopt);
        } catch (const krl::ServerBusy& e) {
            wait = e.retry_after().count();
            text = e.what();
        } catch (const krl::CommandError& e) {
            text = e.what();
        }
        EXPECT_EQ(text, "busy now") << c.status << " " << c.retry_after;
        EXPECT_EQ(wait, c.wait) << c.status << " " << c.retry_after;
    }
}

TEST_F(ServerClient, OnlyARejectedTokenEndsTheSession) {
    LoopbackServer server;
    int status = 401;
    server.server().Get("/v1/products", [&](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        // The body is the same for every status, so a difference in what happens to the session
        // file can come only from the status and from whether a token was sent.
        res.set_content(R"({"detail":{"message":"the session has ended: sign in again"}})", "application/json");
    });
    server.start();
    use_server(server.url());
    const auto file = dir / "session.json";

    const krl::Session session{server.url(), "e", "tok"};
    // Saved once for the whole test. The steps that must leave the file alone come first and the
    // one that removes it comes last, so their order matters.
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
    // error_of accepts this too: std::function<void()> discards the returned JSON.
    auto get = [] { return krl::server_request("GET", "/v1/x", std::nullopt, std::nullopt); };

    body = "";
    // rfind with position 0 can match only at the start, so a result of 0 means the text begins
    // with this prefix. The parser's own wording after it is left open.
    EXPECT_EQ(error_of(get).rfind("Failed to read JSON: ", 0), 0u) << error_of(get);
    body = "<html>ok</html>";
    EXPECT_EQ(error_of(get).rfind("Failed to read JSON: ", 0), 0u);
    body = "null";
    // A JSON null is a valid answer, unlike the empty body above.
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
    // The redirect was followed, but the token sent to the first server was not passed on to the
    // second.
    EXPECT_FALSE(other_seen.has_authorization);

    const auto loop = error_of([] { krl::server_request("GET", "/v1/loop", std::nullopt, std::nullopt); });
    EXPECT_EQ(loop.rfind("cannot reach the licence server (", 0), 0u) << loop;
    EXPECT_EQ(hops, 6);  // the first request and five redirects

    // A redirect to a scheme other than HTTP ends in the same message as an unreachable server.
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
    // Nothing here calls accept: the system completes the handshake for sockets in the backlog, so
    // the client connects, sends its request and waits.
    ASSERT_EQ(listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    use_server("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
    const auto start = std::chrono::steady_clock::now();
    const auto text = error_of([] { krl::server_request("GET", "/v1/app", std::nullopt, std::nullopt); });
    const auto waited = std::chrono::steady_clock::now() - start;
    // Closed only after the request has ended, since closing the listener earlier would cut the
    // wait short.
    close_socket(fd);
    EXPECT_EQ(text.rfind("cannot reach the licence server (", 0), 0u) << text;
    // One second below the limit allows for timer rounding; the upper bound leaves room for a slow
    // machine.
    EXPECT_GE(waited, std::chrono::seconds(29));
    EXPECT_LT(waited, std::chrono::seconds(40));
}

// Every way the answer can fail to arrive reads as the server being out of reach, also
// when a status line came first; a body that stops says that the server stopped answering.
// Takes the 30 seconds of the time limit (the three stalls run at once).
TEST_F(ServerClient, HeaderStallsEndlessHeadersAndStalledBodiesAreOutOfReach) {
    RawServer server([](const std::string& request_line, RawServer::Connection& connection) {
        if (request_line.starts_with("GET /v1/trickle ")) {
            // One header line every 200 ms, never the blank line that ends them.
            connection.say("HTTP/1.1 200 OK\r\n");
            while (connection.say("X-Slow: 1\r\n")) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        } else if (request_line.starts_with("GET /v1/endless-headers ")) {
            // 1009 bytes a line, sent without a pause: the opposite case, where the headers grow
            // quickly instead of slowly.
            const std::string line = "X-Pad: " + std::string(1000, 'a') + "\r\n";
            connection.say("HTTP/1.1 200 OK\r\n");
            while (connection.say(line)) {
            }
        } else if (request_line.starts_with("GET /v1/stalled-body ")) {
            // Announces 7 bytes and sends the 5 of "[1,2,", which is where the "5 out of 7 bytes"
            // expected below comes from.
            connection.say("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n[1,2,");
            // Keeps the connection open; returning would close it, and the body would be cut off
            // instead of stalled.
            connection.wait_for_hang_up();
        }
    });
    use_server(server.url());
    auto request = [](const char* path) {
        // std::launch::async gives each request a thread of its own. Under the default policy they
        // could be deferred until get() and run one after another.
        return std::async(std::launch::async, [path] {
            return error_of([path] { krl::server_request("GET", path, std::nullopt, std::nullopt); });
        });
    };
    auto trickle = request("/v1/trickle");
    auto endless = request("/v1/endless-headers");
    auto stalled = request("/v1/stalled-body");
    for (auto* outcome : {&trickle, &endless}) {
        const auto text = outcome->get();
        EXPECT_EQ(text.rfind("cannot reach the licence server (", 0), 0u) << text;
        EXPECT_EQ(text.back(), ')') << text;
    }
    const auto text = stalled.get();
    EXPECT_EQ(text.rfind("cannot reach the licence server (the server stopped answering: ", 0), 0u) << text;
    EXPECT_NE(text.find("5 out of 7 bytes"), std::string::npos) << text;
    EXPECT_EQ(text.back(), ')') << text;
}

// begin_closing ends a request that waits on a silent server within about a second, and
// refuses new ones at once until it is withdrawn.
TEST_F(ServerClient, CancelStopsARequestWaitingOnASilentServer) {
    RawServer server([](const std::string&, RawServer::Connection& connection) { connection.wait_for_hang_up(); });
    use_server(server.url());
    auto waiting = std::async(std::launch::async, [] {
        return error_of([] { krl::server_request("GET", "/v1/app", std::nullopt, std::nullopt); });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto cancelled_at = std::chrono::steady_clock::now();
    krl::begin_closing();
    const bool ended = waiting.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - cancelled_at;
    const std::string later = error_of([] { krl::server_request("GET", "/v1/app", std::nullopt, std::nullopt); });
    krl::withdraw_closing();
    ASSERT_TRUE(ended);
    EXPECT_EQ(waiting.get(), krl::kCancelledText);
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_EQ(later, krl::kCancelledText);
}

}  // namespace
