#include "manager/account/session.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "manager/base/command_error.hpp"
#include "manager/base/settings.hpp"
#include "manager/text/json_reading.hpp"
#include "platform/platform.hpp"
#include "platform/utf8.hpp"

namespace krl {

std::optional<Session> parse_session(std::string_view text) {
    nlohmann::json value;
    try {
        value = parse_json_marking_repeats(text);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    if (value.is_array()) {
        if (value.size() != 3) return std::nullopt;
        for (const auto& item : value)
            if (!item.is_string()) return std::nullopt;
        return Session{value[0].get<std::string>(), value[1].get<std::string>(), value[2].get<std::string>()};
    }
    if (!value.is_object() || has_repeated_members(value)) return std::nullopt;
    Session session;
    for (auto [name, field] : {std::pair{"server", &session.server}, std::pair{"email", &session.email},
                               std::pair{"token", &session.token}}) {
        auto member = value.find(name);
        if (member == value.end() || !member->is_string()) return std::nullopt;
        *field = member->get<std::string>();
    }
    return session;
}

std::string serialize_session(const Session& session) {
    nlohmann::ordered_json record;
    record["server"] = session.server;
    record["email"] = session.email;
    record["token"] = session.token;
    return record.dump();
}

std::optional<Session> load_session() {
    std::ifstream file(session_file(), std::ios::binary);
    if (!file) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad() || !is_valid_utf8(text)) return std::nullopt;
    auto session = parse_session(text);
    if (!session || session->server != server_url()) return std::nullopt;
    return session;
}

Session require_session() {
    auto session = load_session();
    if (!session) throw CommandError("sign in first");
    return *session;
}

void save_session(const Session& session) {
    const auto path = session_file();
    // The token is a secret: folders made for it and the file itself are the owner's alone.
    if (path.has_parent_path()) {
        if (int rc = platform::create_folders(path.parent_path(), /*owner_only=*/true))
            throw CommandError(platform::os_error_text(rc));
    }
    if (int rc = platform::write_file(path, serialize_session(session), /*owner_only=*/true))
        throw CommandError(platform::os_error_text(rc));
}

void forget_session() {
    std::error_code ignored;
    std::filesystem::remove(session_file(), ignored);
}

}  // namespace krl
