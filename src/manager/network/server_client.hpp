// The one way to talk to the vendor's server: one request, one JSON answer, and every
// failure turned into the command error text the page shows.
#pragma once
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "manager/base/command_error.hpp"
#include "manager/base/tunables.hpp"

namespace krl {

// The largest successful answer body accepted, so that a broken or hostile server cannot
// exhaust memory.
using tunables::kMaxAnswerBytes;

// The request address: server_url with every trailing "/" removed, then the path.
std::string request_address(std::string_view server, std::string_view path);

// The failure of a request whose token the server refused (a 401 to a request that carried
// one): the same text as any other failure. What follows for the session is up to the
// caller that owns it (signed_in_request.hpp ends it).
class TokenRefused : public CommandError {
public:
    using CommandError::CommandError;
};

// The failure of a request the server turned away for now (429 Too Many Requests or 503
// Service Unavailable) with a Retry-After header that reads: the same text as any other
// failure, and how long the server asked to be left alone.
class ServerBusy : public CommandError {
public:
    ServerBusy(const std::string& text, std::chrono::seconds retry_after)
        : CommandError(text), retry_after_(retry_after) {}
    std::chrono::seconds retry_after() const { return retry_after_; }

private:
    std::chrono::seconds retry_after_;
};

// The longest wait a Retry-After may ask for; a longer one is cut to this, so that a wrong
// or hostile header cannot stop the background checks for good.
inline constexpr std::chrono::seconds kMaxRetryAfter = std::chrono::hours(24);

// A Retry-After header's value (delay seconds, or an HTTP date) as the wait from `now`: a
// date in the past is no wait, a wait beyond kMaxRetryAfter is cut to it, and a value that
// reads as neither is nothing. Never fails; any thread.
std::optional<std::chrono::seconds> read_retry_after(std::string_view value, std::time_t now);

// Sends one request and gives the answer's JSON value (objects that held a repeated
// member are marked, see json_reading.hpp). Throws CommandError; TokenRefused for a 401 to
// a request that carried a token. The whole value is built, at several times the answer's
// length for some shapes: the program's own readers use server_request_text and read only
// what they need.
nlohmann::json server_request(std::string_view method, std::string_view path,
                              const std::optional<std::string>& token,
                              const std::optional<nlohmann::json>& body);

// A conditional GET: the validator of the copy the caller holds goes out as If-None-Match,
// and the answer's own comes back. When the server answers 304 Not Modified, `not_modified`
// is set and the body is empty: the held copy stands.
struct Revalidation {
    std::string held_etag;  // empty: an ordinary request
    std::string etag;       // the answer's ETag (a weak one included), empty when it gave none
    bool not_modified = false;
};

// The same request, giving a successful answer's body as it came, for a reader that parses
// it itself in one pass (json_reading.hpp, catalogue_reader.hpp). Such a reader reports a
// body it cannot read with json_read_failure_text. Failures: "cannot reach the licence
// server (…)" whenever no complete status and headers arrived (nothing at all, headers
// that trickle past the 30-second limit or never end), and "cannot reach the licence server
// (the server stopped answering: …)" for a success body that stalls or breaks off;
// kCancelledText once the program is closing; ServerBusy for a 429 or 503 that says when to
// come back.
// Every request accepts a compressed answer (gzip and the others libcurl can decode); the
// size limit holds for the decoded body.
std::string server_request_text(std::string_view method, std::string_view path,
                                const std::optional<std::string>& token,
                                const std::optional<nlohmann::json>& body,
                                Revalidation* revalidation = nullptr);

// "Failed to read JSON: " and the parser's description.
std::string json_read_failure_text(const std::exception& error);

}  // namespace krl
