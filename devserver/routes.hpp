// The server's answers: every request of the vendor's API and the release files.
#pragma once
#include <cstdint>
#include <functional>
#include <httplib.h>
#include <string>

#include "accounts.hpp"
#include "sample_catalogue.hpp"

namespace krl::devserver {

// Called with the address (as held) and the code each time a code goes out: the stand-in
// for the e-mail.
using CodeMailer = std::function<void(const std::string& email, const std::string& code)>;

// How release files go out. They always answer a single byte range (206, with an ETag that
// is the file's SHA-256 and If-Range honoured).
struct FileServing {
    // When not 0, every answer's body is cut off after this many bytes by closing the
    // connection, so that a client's resuming can be seen; `say` then hears of each answer
    // as "krl-devserver: sent N bytes of PATH from byte FIRST (cut|complete)".
    std::uint64_t cut_after = 0;
    // When not 0, every answer's body goes out at about this many bytes per second, so that
    // a download's progress, its queue and its cancel can be watched over a fast loopback.
    std::uint64_t bytes_per_second = 0;
    std::function<void(const std::string&)> say;
};

// The list turning clients away, to show that they come back when told: the first `count`
// requests of /v1/products (0: every one) are answered `status` (429 or 503; 0: never) with
// `Retry-After: retry_after` as given (delay seconds or an HTTP date; empty: no header).
struct BusyCatalogue {
    int status = 0;
    std::string retry_after;
    std::uint64_t count = 0;
};

// Sets every handler on the server. `base_url` ("http://127.0.0.1:PORT") prefixes the file
// addresses in the answers. The objects must outlive the server.
void add_routes(httplib::Server& server, const Catalogue& catalogue, Accounts& accounts, CodeMailer mailer,
                std::string base_url, FileServing serving = {}, BusyCatalogue busy = {});

}  // namespace krl::devserver
