#include "manager/install/writeback.hpp"

#include "platform/platform.hpp"

namespace krl {
namespace {

// Waits on the disk, not on the processor: several at once keep its queue full while one
// file's wait holds up no other (8 measured quicker than 4 in bench/install.sh).
constexpr int kThreads = 8;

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
