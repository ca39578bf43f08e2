#include "manager/account/sign_in.hpp"

#include "manager/account/session.hpp"
#include "manager/account/signed_in_request.hpp"
#include "manager/base/command_error.hpp"
#include "manager/base/settings.hpp"
#include "manager/network/server_client.hpp"
#include "manager/system/system_settings.hpp"
#include "manager/text/json_reading.hpp"

namespace krl {

namespace {

// The answers are read in one pass for the few texts they hold, so that a hostile answer
// costs its length and no more; one that is not JSON fails as the server client says.
std::string request_answer(std::string_view path, const std::optional<std::string>& token,
                           const std::optional<nlohmann::json>& body) {
    std::string answer = server_request_text("POST", path, token, body);
    try {
        check_json_text(answer);
    } catch (const nlohmann::json::exception& e) {
        throw CommandError(json_read_failure_text(e));
    }
    return answer;
}

}  // namespace

void send_code(const std::string& email) {
    request_answer("/v1/auth/start", std::nullopt, nlohmann::json{{"email", email}});
}

std::string sign_in(const std::string& email, const std::string& code) {
    const std::string answer =
        request_answer("/v1/auth/verify", std::nullopt, nlohmann::json{{"code", code}, {"email", email}});
    const auto token = read_text_at(answer, {"token"});
    if (!token) throw CommandError("no token");
    const std::string address = read_text_at(answer, {"email"}).value_or(email);
    save_session(Session{server_url(), address, *token});
    return address;
}

void sign_out() {
    if (auto session = load_session()) {
        try {
            signed_in_request_text(*session, "POST", "/v1/auth/logout", std::nullopt);
        } catch (const std::exception&) {
            // The server may be gone or the token already void; this computer forgets anyway.
        }
    }
    forget_session();
}

}  // namespace krl
