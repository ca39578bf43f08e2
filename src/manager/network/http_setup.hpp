// What every HTTP exchange of the program shares: a fresh libcurl handle per request,
// certificates checked against the bundle built into the program, no proxy, and only
// http and https, also after a redirect.
#pragma once
#include <curl/curl.h>
#include <memory>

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

// After curl_easy_perform: throws CommandError(kCancelledText) when the transfer was stopped
// because the program is closing.
void throw_if_cancelled(CURLcode rc);

}  // namespace krl
