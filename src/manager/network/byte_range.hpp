// One part of a remote file, fetched by a byte range into memory.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace krl {

// Asks `url` with GET for the `length` bytes from `first` on ("Range: bytes=FIRST-LAST") and
// gives exactly those bytes, or nothing when the server does not answer 206 with a body of
// exactly that length (a server without ranges answers 200 with the whole file: the transfer
// is stopped after `length` bytes, so that costs no more than the part asked). What comes is
// never trusted for more than its length: the caller checks its bytes against a digest.
// Follows up to 5 redirects, gives up after 60 seconds. Throws CommandError(kCancelledText
// or kInstallCancelledText) when the calling thread's work is cancelled; never for a
// failure of the server or the network (nothing). `received`, when given, grows by the
// bytes of the body received. The calling worker thread blocks.
std::optional<std::string> fetch_byte_range(const std::string& url, std::uint64_t first, std::uint64_t length,
                                            std::uint64_t* received = nullptr);

}  // namespace krl
