// What every HTTP exchange of the program shares: a fresh libcurl handle per request,
// certificates checked against the bundle built into the program, no proxy, and only
// http and https, also after a redirect.
#pragma once
#include <cstdint>
#include <curl/curl.h>
#include <memory>
#include <string>

namespace krl {

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct CurlListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHeaders = std::unique_ptr<curl_slist, CurlListDeleter>;

// A new handle with the common settings applied; throws CommandError when libcurl
// cannot make one, and CommandError(kCancelledText) once the program is closing
// (begin_closing). Its progress function stops the transfer (CURLE_ABORTED_BY_CALLBACK)
// then: while bytes flow at once, while the line is quiet within about a second. A caller
// that sets its own progress function must return non-zero from it when cancel_requested().
CurlHandle new_curl_handle();

// An answer's body kept in memory up to a limit, so that a server cannot fill the memory:
// collect_bounded (as CURLOPT_WRITEFUNCTION, with the body as CURLOPT_WRITEDATA) appends
// what arrives until one more piece would pass `limit`, then sets `too_long` and stops the
// transfer (curl_easy_perform gives CURLE_WRITE_ERROR). Called on the transfer's thread.
struct BoundedBody {
    std::string bytes;
    std::uint64_t limit = 0;
    bool too_long = false;
};
size_t collect_bounded(char* data, size_t size, size_t count, void* body);

// After curl_easy_perform: throws CommandError(kCancelledText) when the transfer was stopped
// because the program is closing.
void throw_if_cancelled(CURLcode rc);

}  // namespace krl
