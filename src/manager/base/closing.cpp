#include "manager/base/closing.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "manager/base/command_error.hpp"

namespace krl {

namespace {

std::atomic<bool> closing_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "begin_closing must be safe in a signal handler");

struct Holds {
    std::mutex mutex;
    std::condition_variable released;
    int count = 0;
};

// Never destroyed: workers cut off at the exit may still reach it.
Holds& holds() {
    static auto* shared = new Holds;
    return *shared;
}

}  // namespace

ExitHold::ExitHold() {
    auto& h = holds();
    std::lock_guard lock(h.mutex);
    // Read under the lock that wait_for_exit_holds reads the count under: a hold either
    // counts before the wait looks, or sees the flag that was set before the wait began.
    if (closing_flag.load()) throw CommandError(kClosingText);
    ++h.count;
}

ExitHold::~ExitHold() {
    auto& h = holds();
    std::lock_guard lock(h.mutex);
    if (--h.count == 0) h.released.notify_all();
}

void begin_closing() noexcept { closing_flag.store(true); }

bool is_closing() noexcept { return closing_flag.load(); }

void wait_for_exit_holds() {
    auto& h = holds();
    std::unique_lock lock(h.mutex);
    h.released.wait(lock, [&h] { return h.count == 0; });
}

void withdraw_closing() noexcept { closing_flag.store(false); }

}  // namespace krl
