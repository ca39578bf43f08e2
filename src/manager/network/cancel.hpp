// One process-wide request to stop network work: set when the window closes or `krl` is
// interrupted, so that running downloads and server requests end within about a second
// instead of waiting for their time limits.
#pragma once
#include <string_view>

namespace krl {

// The command error text of a request or download stopped by request_cancel.
inline constexpr std::string_view kCancelledText = "cancelled: the program is closing";

// Asks every running and later download and server request of this process to stop.
// Safe from any thread and from a signal handler (it only stores to a lock-free atomic).
// It is never undone while the program runs: the program is on its way out.
void request_cancel() noexcept;

// True once request_cancel was called. Any thread.
bool cancel_requested() noexcept;

// Undoes request_cancel, for a test that goes on in the same process after it. Any thread.
void withdraw_cancel_request() noexcept;

}  // namespace krl
