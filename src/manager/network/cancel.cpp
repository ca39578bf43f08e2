#include "manager/network/cancel.hpp"

#include <atomic>
#include <map>
#include <mutex>

namespace krl {
namespace {

// The stop flag of the calling thread's scope, or null.
thread_local std::atomic<bool>* scope_stop = nullptr;

// The running scopes by key.
std::mutex scopes_lock;
std::map<std::string, std::atomic<bool>*, std::less<>>& scopes() {
    static std::map<std::string, std::atomic<bool>*, std::less<>> running;
    return running;
}

}  // namespace

bool cancel_requested() noexcept { return is_closing() || (scope_stop != nullptr && scope_stop->load()); }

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
    return std::string(is_closing() ? kCancelledText : kInstallCancelledText);
}

}  // namespace krl
