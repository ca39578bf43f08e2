// Requests made in the name of the stored session: its token goes along, and when the
// server refuses the token the session ends here, where it is owned, before the error goes
// on to the command.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "manager/account/session.hpp"
#include "manager/network/server_client.hpp"

namespace krl {

// server_request with the session's token. Throws its CommandError; a refused token (401)
// forgets the session first.
nlohmann::json signed_in_request(const Session& session, std::string_view method, std::string_view path,
                                 const std::optional<nlohmann::json>& body);

// The same as server_request_text.
std::string signed_in_request_text(const Session& session, std::string_view method, std::string_view path,
                                   const std::optional<nlohmann::json>& body, Revalidation* revalidation = nullptr);

}  // namespace krl
