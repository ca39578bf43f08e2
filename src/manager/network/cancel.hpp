// Network work stops when the program closes: downloads and server requests read the
// program's one closing state (manager/base/closing.hpp) and end within about a second
// instead of waiting for their time limits. Beside it, a request to stop one piece of work
// (one product's install) that the user cancelled, which stops that work's transfers alone.
#pragma once
#include <atomic>
#include <string>
#include <string_view>

#include "manager/base/closing.hpp"

namespace krl {

// The command error text of a request or download stopped because the program is closing.
inline constexpr std::string_view kCancelledText = "cancelled: the program is closing";

// True once the program has begun to close (begin_closing), or request_cancel_of was called
// for the work of the calling thread's CancelScope. Any thread; never fails.
bool cancel_requested() noexcept;

// The command error text of work stopped by request_cancel_of.
inline constexpr std::string_view kInstallCancelledText = "install cancelled";

// While it lives, the calling thread's transfers are the work named `key` (such as
// "install:" and a product id), which request_cancel_of(key) stops. One scope per thread at a
// time; a second scope with the same key on another thread is refused (`registered` false,
// and request_cancel_of does not reach it). Never throws beyond std::bad_alloc.
class CancelScope {
public:
    explicit CancelScope(std::string key);
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;
    // False when another thread's work runs under the same key.
    bool registered() const { return registered_; }

private:
    std::string key_;
    std::atomic<bool> stop_{false};
    bool registered_ = false;
};

// Asks the work running under `key` to stop: its download ends within about a second with
// kInstallCancelledText and removes its partial file. True when such work was running. Any
// thread; never throws.
bool request_cancel_of(std::string_view key) noexcept;

// The text a transfer stopped by a cancel fails with: kCancelledText once the program is
// closing, else kInstallCancelledText. Call it on the thread whose transfer stopped.
std::string cancelled_text();

}  // namespace krl
