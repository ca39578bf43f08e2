#include "manager/account/sign_in.hpp"

#include "manager/account/session.hpp"
#include "manager/account/signed_in_request.hpp"
#include "manager/base/command_error.hpp"
#include "manager/base/settings.hpp"
#include "manager/network/server_client.hpp"

namespace krl {

void send_code(const std::string& email) {
    server_request("POST", "/v1/auth/start", std::nullopt, nlohmann::json{{"email", email}});
}

std::string sign_in(const std::string& email, const std::string& code) {
    const auto answer =
        server_request("POST", "/v1/auth/verify", std::nullopt, nlohmann::json{{"code", code}, {"email", email}});
    std::string address = email;
    std::optional<std::string> token;
    if (answer.is_object()) {
        if (auto it = answer.find("email"); it != answer.end() && it->is_string()) address = it->get<std::string>();
        if (auto it = answer.find("token"); it != answer.end() && it->is_string()) token = it->get<std::string>();
    }
    if (!token) throw CommandError("no token");
    save_session(Session{server_url(), address, *token});
    return address;
}

void sign_out() {
    if (auto session = load_session()) {
        try {
            signed_in_request(*session, "POST", "/v1/auth/logout", std::nullopt);
        } catch (const std::exception&) {
            // The server may be gone or the token already void; this computer forgets anyway.
        }
    }
    forget_session();
}

}  // namespace krl
