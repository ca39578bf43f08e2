#include "manager/trust/metadata_fetch.hpp"

#include "manager/base/tunables.hpp"
#include "manager/network/http_setup.hpp"

namespace krl::trust {

std::optional<std::string> http_fetch(const std::string& url, std::uint64_t max_bytes) {
    CurlHandle handle = new_curl_handle();
    CURL* h = handle.get();
    char error_buffer[CURL_ERROR_SIZE] = {};
    BoundedBody body;
    body.limit = max_bytes;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, tunables::kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, tunables::kMetadataRequestSeconds);
    // Metadata and file lists are JSON, which compresses several times over; the limit holds
    // for the bytes as decoded.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_bounded);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(h);
    throw_if_cancelled(rc);
    if (body.too_long) throw TrustError(TrustFailure::invalid, url + " is longer than " + std::to_string(max_bytes) + " bytes");
    if (rc != CURLE_OK)
        throw TrustError(TrustFailure::unavailable, error_buffer[0] ? error_buffer : curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status == 404 || status == 403) return std::nullopt;
    if (status >= 400) throw TrustError(TrustFailure::unavailable, url + " answered " + std::to_string(status));
    return std::move(body.bytes);
}

MetadataFetch http_metadata_fetch(std::string base, std::uint64_t* requests) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return [base = std::move(base), requests](const std::string& name, std::uint64_t max_bytes) {
        if (requests) ++*requests;
        return http_fetch(base + "/" + name, max_bytes);
    };
}

}  // namespace krl::trust
