#include "manager/base/closing.hpp"

#include <condition_variable>
#include <mutex>

#include "manager/base/command_error.hpp"

namespace krl {

namespace {

struct ClosingState {
    std::mutex mutex;
    std::condition_variable released;
    bool closing = false;
    int holds = 0;
};

// Never destroyed: workers cut off at the exit may still reach it.
ClosingState& state() {
    static auto* shared = new ClosingState;
    return *shared;
}

}  // namespace

ExitHold::ExitHold() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (s.closing) throw CommandError(kClosingText);
    ++s.holds;
}

ExitHold::~ExitHold() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (--s.holds == 0) s.released.notify_all();
}

void begin_closing() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.closing = true;
}

bool is_closing() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.closing;
}

void wait_for_exit_holds() {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    s.released.wait(lock, [&s] { return s.holds == 0; });
}

}  // namespace krl
