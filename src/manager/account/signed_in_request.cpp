#include "manager/account/signed_in_request.hpp"

#include "manager/network/server_client.hpp"

namespace krl {
namespace {

template <class Request>
auto ending_session_on_refusal(Request&& request) {
    try {
        return request();
    } catch (const TokenRefused&) {
        forget_session();
        throw;
    }
}

}  // namespace

nlohmann::json signed_in_request(const Session& session, std::string_view method, std::string_view path,
                                 const std::optional<nlohmann::json>& body) {
    return ending_session_on_refusal([&] { return server_request(method, path, session.token, body); });
}

std::string signed_in_request_text(const Session& session, std::string_view method, std::string_view path,
                                   const std::optional<nlohmann::json>& body, Revalidation* revalidation) {
    return ending_session_on_refusal(
        [&] { return server_request_text(method, path, session.token, body, revalidation); });
}

}  // namespace krl
