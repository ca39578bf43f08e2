#include "manager/account/session.hpp"

#include <filesystem>
#include <system_error>

#include "manager/base/command_error.hpp"
#include "manager/base/settings.hpp"
#include "manager/base/tunables.hpp"
#include "manager/system/system_settings.hpp"
#include "manager/text/unicode_text.hpp"
#include "manager/text/json_reading.hpp"
#include "platform/platform.hpp"
#include "platform/utf8.hpp"

namespace krl {

namespace {

using tunables::kMaxSessionFileBytes;

// Of the folders that had to be made for `folder`, the one that could not be: the first
// on the way down that is not a folder (missing, or something else in its place).
std::filesystem::path folder_not_made(const std::filesystem::path& folder) {
    std::filesystem::path blocked = folder;
    for (auto up = folder.parent_path(); !up.empty() && up != blocked; up = up.parent_path()) {
        std::error_code ec;
        if (std::filesystem::is_directory(up, ec)) break;
        blocked = up;
    }
    return blocked;
}

}  // namespace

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
    // Whatever is at the path (a folder, a FIFO, a device, a file too large or unreadable)
    // is read without waiting on it, and anything but a regular file means no session.
    std::string text;
    if (platform::read_regular_file(session_file(), kMaxSessionFileBytes, text, platform::LinkRule::follow)) return std::nullopt;
    if (!is_valid_utf8(text)) return std::nullopt;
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
        if (auto error = platform::create_folders(path.parent_path(), /*owner_only=*/true))
            throw CommandError("cannot create the folder " + path_text_lossy(folder_not_made(path.parent_path())) +
                               ": " + platform::os_error_text(error));
    }
    if (auto error = platform::write_file(path, serialize_session(session), /*owner_only=*/true))
        throw CommandError("cannot write " + path_text_lossy(path) + ": " + platform::os_error_text(error));
}

void forget_session() {
    std::error_code ignored;
    std::filesystem::remove(session_file(), ignored);
}

}  // namespace krl
