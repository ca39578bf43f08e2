// Metadata files fetched over HTTP(S) from a base address, with a hard limit on the bytes.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "manager/trust/trusted_state.hpp"

namespace krl::trust {

// A MetadataFetch that asks `base` + "/" + name with GET, no token and no cookie, in at
// most 30 seconds, following up to 5 redirects. Gives nothing for 404 and 403 (the server
// has no such file). Throws TrustError(invalid) when the body passes the limit (the
// transfer is stopped there, so an endless body costs `max_bytes`), and
// TrustError(unavailable) with the client's description when no answer comes or the
// status is another error. `requests`, when given, counts the requests made. The blocking
// worker that refreshes calls it.
MetadataFetch http_metadata_fetch(std::string base, std::uint64_t* requests = nullptr);

// Fetches one whole file (a target) at `url` with at most `max_bytes`, as above, for the
// conformance client. Throws as above; nothing for 404 and 403.
std::optional<std::string> http_fetch(const std::string& url, std::uint64_t max_bytes);

}  // namespace krl::trust
