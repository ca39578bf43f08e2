#include "manager/network/cancel.hpp"

#include <atomic>
#include <map>
#include <mutex>

namespace krl {
namespace {

std::atomic<bool> cancel_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "request_cancel must be safe in a signal handler");

// The stop flag of the calling thread's scope, or null.
thread_local std::atomic<bool>* scope_stop = nullptr;

// The running scopes by key.
std::mutex scopes_lock;
std::map<std::string, std::atomic<bool>*, std::less<>>& scopes() {
    static std::map<std::string, std::atomic<bool>*, std::less<>> running;
    return running;
}

}  // namespace

void request_cancel() noexcept { cancel_flag.store(true); }

bool cancel_requested() noexcept {
    return cancel_flag.load() || (scope_stop != nullptr && scope_stop->load());
}

void withdraw_cancel_request() noexcept { cancel_flag.store(false); }

CancelScope::CancelScope(std::string key) : key_(std::move(key)) {
    std::lock_guard lock(scopes_lock);
    registered_ = scopes().emplace(key_, &stop_).second;
    if (registered_) scope_stop = &stop_;
}

CancelScope::~CancelScope() {
    if (!registered_) return;
    std::lock_guard lock(scopes_lock);
    scopes().erase(key_);
    scope_stop = nullptr;
}

bool request_cancel_of(std::string_view key) noexcept {
    std::lock_guard lock(scopes_lock);
    const auto found = scopes().find(key);
    if (found == scopes().end()) return false;
    found->second->store(true);
    return true;
}

std::string cancelled_text() {
    return std::string(cancel_flag.load() ? kCancelledText : kInstallCancelledText);
}

}  // namespace krl
