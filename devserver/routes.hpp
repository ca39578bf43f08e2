// The server's answers: every request of the vendor's API and the release files.
#pragma once
#include <atomic>
#include <memory>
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
    // False: every request gets the whole file (200), as a server without byte ranges.
    bool ranges = true;
    std::function<void(const std::string&)> say;
    // Every body byte of a release file sent, and every request for one, counted for the
    // tests and benchmarks that measure what a client fetched (GET /dev/sent).
    std::shared_ptr<std::atomic<std::uint64_t>> sent_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<std::uint64_t>> file_requests = std::make_shared<std::atomic<std::uint64_t>>(0);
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
