#include "manager/install/writeback.hpp"

#include "platform/platform.hpp"

namespace krl {
namespace {

// Two: one hands a file to the disk while the other waits for the last one. More take
// processor time from the unpacking on a busy machine (bench/install.sh, alternating: 1, 2
// and 3 threads 1.06 of bsdtar+mv, 4 1.12, 8 1.08-1.09, 16 1.10).
constexpr int kThreads = 2;

}  // namespace

BackgroundWriteback::BackgroundWriteback() {
    // Started on the first file: an archive that is refused at once costs no threads.
    threads_.reserve(kThreads);
}

BackgroundWriteback::~BackgroundWriteback() {
    {
        const std::lock_guard lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void BackgroundWriteback::add(std::filesystem::path file) {
    {
        const std::lock_guard lock(mutex_);
        files_.push_back(std::move(file));
    }
    if (threads_.size() < static_cast<std::size_t>(kThreads)) threads_.emplace_back([this] { run(); });
    else changed_.notify_one();
}

void BackgroundWriteback::run() {
    for (;;) {
        std::filesystem::path file;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return ending_ || !files_.empty(); });
            if (files_.empty()) return;
            file = std::move(files_.front());
            files_.pop_front();
        }
        platform::write_back_and_wait(file);
    }
}

}  // namespace krl
