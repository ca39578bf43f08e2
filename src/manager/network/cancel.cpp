#include "manager/network/cancel.hpp"

#include <atomic>

namespace krl {
namespace {

std::atomic<bool> cancel_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "request_cancel must be safe in a signal handler");

}  // namespace

void request_cancel() noexcept { cancel_flag.store(true); }

bool cancel_requested() noexcept { return cancel_flag.load(); }

void withdraw_cancel_request() noexcept { cancel_flag.store(false); }

}  // namespace krl
