// Threads for blocking work. A task never waits for a free thread: when none is idle a
// new one starts, so a long download never holds back a quick call. After a burst of
// calls a few idle threads are kept for reuse and the rest end; a kept thread ends too
// once it has had nothing to do for a while. The destructor lets running tasks finish
// and joins every thread.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "manager/base/tunables.hpp"

namespace krl::commands {

class WorkerPool {
public:
    static constexpr std::size_t kDefaultMaxIdle = tunables::kDefaultMaxIdle;
    static constexpr std::chrono::milliseconds kDefaultIdleTime = tunables::kDefaultIdleTime;

    // At most `max_idle` threads wait for work at a time; one that has waited `idle_time`
    // ends.
    explicit WorkerPool(std::size_t max_idle = kDefaultMaxIdle, std::chrono::milliseconds idle_time = kDefaultIdleTime);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool();

    // Runs the task on a worker. Once the pool has stopped, the task is dropped unrun.
    void submit(std::function<void()> task);

    // Threads that have not ended yet (running a task or waiting for one).
    std::size_t thread_count() const;

    // Takes no task any more (tasks waiting for a thread are dropped unrun) and waits
    // until no task runs or the deadline has passed. True when none runs any more; when
    // false, tasks still run and touch the pool: the caller must end the process without
    // destroying it. Any thread but a worker's own.
    bool stop(std::chrono::steady_clock::time_point deadline);

private:
    void work();

    const std::size_t max_idle_;
    const std::chrono::milliseconds idle_time_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable tasks_done_;
    std::deque<std::function<void()>> queue_;
    std::list<std::thread> threads_;  // every thread that has not ended
    std::size_t idle_ = 0;
    std::size_t running_ = 0;
    bool stopping_ = false;
};

}  // namespace krl::commands
