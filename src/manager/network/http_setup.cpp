#include "manager/network/http_setup.hpp"

#include <mutex>
#include <string>

#include "embed/embedded.hpp"
#include "manager/base/command_error.hpp"
#include "manager/network/cancel.hpp"

KRL_DECLARE_EMBEDDED(krl_certificates)

namespace krl {
namespace {

int stop_when_cancelled(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return cancel_requested() ? 1 : 0;
}

}  // namespace

size_t collect_bounded(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<BoundedBody*>(user);
    const size_t n = size * count;
    if (body->bytes.size() + n > body->limit) {
        body->too_long = true;
        return 0;  // stops the transfer
    }
    body->bytes.append(data, n);
    return n;
}

void throw_if_cancelled(CURLcode rc) {
    if (rc == CURLE_ABORTED_BY_CALLBACK && cancel_requested()) throw CommandError(cancelled_text());
}

CurlHandle new_curl_handle() {
    if (cancel_requested()) throw CommandError(cancelled_text());
    static std::once_flag global_init;
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    CurlHandle handle(curl_easy_init());
    if (!handle) throw CommandError("cannot start the network client");
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // An empty proxy name turns proxies off, including those named in the environment.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    // Trust only the public roots built into the program, never the machine's store.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    const auto bundle = krl_certificates::files().front().data;
    curl_blob blob{const_cast<char*>(bundle.data()), bundle.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, stop_when_cancelled);
    return handle;
}

}  // namespace krl
