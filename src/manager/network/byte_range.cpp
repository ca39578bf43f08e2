#include "manager/network/byte_range.hpp"

#include "manager/base/command_error.hpp"
#include "manager/network/cancel.hpp"
#include "manager/network/http_setup.hpp"

namespace krl {
namespace {

struct Body {
    std::string bytes;
    std::uint64_t limit = 0;
    std::uint64_t* received = nullptr;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    const size_t n = size * count;
    if (body->received) *body->received += n;
    if (body->bytes.size() + n > body->limit) return 0;  // more than asked: stop the transfer
    body->bytes.append(data, n);
    return n;
}

}  // namespace

std::optional<std::string> fetch_byte_range(const std::string& url, std::uint64_t first, std::uint64_t length,
                                            std::uint64_t* received) {
    if (length == 0) return std::string();
    CurlHandle handle = new_curl_handle();
    CURL* h = handle.get();
    Body body;
    body.limit = length;
    body.received = received;
    body.bytes.reserve(static_cast<size_t>(std::min<std::uint64_t>(length, 64u << 20)));
    const std::string range = std::to_string(first) + "-" + std::to_string(first + length - 1);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(h);
    throw_if_cancelled(rc);
    if (cancel_requested()) throw CommandError(std::string(cancelled_text()));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 206 || body.bytes.size() != length) return std::nullopt;
    return std::move(body.bytes);
}

}  // namespace krl
