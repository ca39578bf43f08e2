#include "commands/worker_pool.hpp"

#include <algorithm>

namespace krl::commands {

WorkerPool::WorkerPool(std::size_t max_idle, std::chrono::milliseconds idle_time)
    : max_idle_(max_idle), idle_time_(idle_time) {}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void WorkerPool::submit(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
    if (idle_ >= queue_.size()) {
        wake_.notify_one();
    } else {
        threads_.emplace_back([this] { work(); });
    }
}

std::size_t WorkerPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

bool WorkerPool::stop(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    queue_.clear();
    wake_.notify_all();
    return tasks_done_.wait_until(lock, deadline, [this] { return running_ == 0; });
}

void WorkerPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait_for(lock, idle_time_, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) break;  // stopping, or nothing to do for a long while
        auto task = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        lock.unlock();
        task();
        task = nullptr;  // what it holds goes before the pool hears that it is done
        lock.lock();
        if (--running_ == 0) tasks_done_.notify_all();
        // Enough threads wait already: this one is not needed any more.
        if (queue_.empty() && idle_ >= max_idle_) break;
    }
    // Once the pool stops, its destructor joins every thread; until then a thread that
    // ends lets go of itself, so that nothing of it stays behind.
    if (stopping_) return;
    const auto self = std::find_if(threads_.begin(), threads_.end(),
                                   [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
    self->detach();
    threads_.erase(self);
}

}  // namespace krl::commands
