#include "routes.hpp"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace krl::devserver {
namespace {

using nlohmann::json;

constexpr const char* kSessionEnded = "the session has ended: sign in again";

void answer(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void refuse(httplib::Response& res, int status, const std::string& message) {
    answer(res, status, {{"detail", {{"message", message}}}});
}

// The request body as a JSON object, or nothing after answering 400.
std::optional<json> body_object(const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        refuse(res, 400, "the request body must be a JSON object");
        return std::nullopt;
    }
    return body;
}

std::string text_or_empty(const json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The bearer token of the request, or the empty text.
std::string bearer_token(const httplib::Request& req) {
    const std::string header = req.get_header_value("Authorization");
    const std::string scheme = "Bearer ";
    return header.rfind(scheme, 0) == 0 ? header.substr(scheme.size()) : std::string();
}

// The account the request acts for, or nothing after answering 401.
std::optional<std::string> signed_in_account(const Accounts& accounts, const httplib::Request& req,
                                             httplib::Response& res) {
    auto account = accounts.account_of(bearer_token(req));
    if (!account) refuse(res, 401, kSessionEnded);
    return account;
}

void send_file(const ReleaseFile& file, httplib::Response& res) {
    if (file.disk_file.empty()) {
        res.set_content(file.bytes, file.content_type.c_str());
        return;
    }
    // Large files go out block by block from the disk; each request reads through its own descriptor.
    int fd = ::open(file.disk_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        refuse(res, 500, "cannot open the release file");
        return;
    }
    auto descriptor = std::make_shared<int>(fd);
    res.set_content_provider(
        static_cast<size_t>(file.size), file.content_type,
        [descriptor](size_t offset, size_t length, httplib::DataSink& sink) {
            char block[65536];
            size_t n = std::min(length, sizeof block);
            ssize_t got = ::pread(*descriptor, block, n, static_cast<off_t>(offset));
            if (got <= 0) return false;
            return sink.write(block, static_cast<size_t>(got));
        },
        [descriptor](bool) { ::close(*descriptor); });
}

}  // namespace

void add_routes(httplib::Server& server, const Catalogue& catalogue, Accounts& accounts, CodeMailer mailer,
                std::string base_url) {
    server.Post("/v1/auth/start", [&accounts, mailer](const httplib::Request& req, httplib::Response& res) {
        auto body = body_object(req, res);
        if (!body) return;
        try {
            auto sent = accounts.send_code(text_or_empty(*body, "email"));
            mailer(sent.email, sent.code);
            answer(res, 200, json::object());
        } catch (const AuthError& e) {
            refuse(res, e.status, e.what());
        }
    });

    server.Post("/v1/auth/verify", [&accounts](const httplib::Request& req, httplib::Response& res) {
        auto body = body_object(req, res);
        if (!body) return;
        try {
            auto session = accounts.verify(text_or_empty(*body, "email"), text_or_empty(*body, "code"));
            answer(res, 200, {{"email", session.email}, {"token", session.token}});
        } catch (const AuthError& e) {
            refuse(res, e.status, e.what());
        }
    });

    server.Post("/v1/auth/logout", [&accounts](const httplib::Request& req, httplib::Response& res) {
        if (!accounts.end_session(bearer_token(req))) return refuse(res, 401, kSessionEnded);
        answer(res, 200, json::object());
    });

    server.Get("/v1/products", [&accounts, &catalogue, base_url](const httplib::Request& req, httplib::Response& res) {
        if (!signed_in_account(accounts, req, res)) return;
        answer(res, 200, catalogue.products_answer(base_url));
    });

    server.Get("/v1/app", [&catalogue, base_url](const httplib::Request&, httplib::Response& res) {
        answer(res, 200, catalogue.app_answer(base_url));
    });

    server.Get("/files/.+", [&catalogue](const httplib::Request& req, httplib::Response& res) {
        const ReleaseFile* file = catalogue.file(req.path);
        if (!file) return refuse(res, 404, "not found");
        send_file(*file, res);
    });

    // Every other path and method: the same JSON shape as the other refusals.
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.status == 404) refuse(res, 404, "not found");
        else if (res.body.empty()) refuse(res, res.status, "server error " + std::to_string(res.status));
    });
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        refuse(res, 500, "the development server failed on this request");
    });
}

}  // namespace krl::devserver
