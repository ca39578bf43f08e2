// The stored sign-in: one small JSON file, the only place the signed-in state lives.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace krl {

struct Session {
    std::string server;
    std::string email;
    std::string token;
    bool operator==(const Session&) const = default;
};

// The record read from a file's text, or nothing when the text is not a valid session.
std::optional<Session> parse_session(std::string_view text);
// The file's exact form: {"server":…,"email":…,"token":…}, compact, no line break.
std::string serialize_session(const Session& session);

// The session stored for the current server, or nothing. Never fails and never waits:
// a path that holds no regular file (a folder, a FIFO) or one that cannot be read is no
// session.
std::optional<Session> load_session();
// The stored session, or CommandError "sign in first".
Session require_session();
// Writes the file (owner-only), creating its folders. Throws CommandError naming what
// failed with the system's description: "cannot create the folder <folder>: <message>"
// (the first folder that could not be made) or "cannot write <file>: <message>".
void save_session(const Session& session);
// Deletes the file if it can; reports nothing.
void forget_session();

}  // namespace krl
