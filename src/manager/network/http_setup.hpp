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
// cannot make one.
CurlHandle new_curl_handle();

}  // namespace krl
