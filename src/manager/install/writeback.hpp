// Writing a bundle's files to the disk while the next ones are still being unpacked.
#pragma once
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace krl {

// Takes each file it is given to the disk on threads of its own (platform::write_back_and_wait),
// so that the thread writing the files never waits for the disk and the flush before the
// bundle is placed finds the data there already. Only helps: no error is reported, and what
// vouches for the bundle is platform::flush_tree. Made, fed and destroyed by one thread.
class BackgroundWriteback {
public:
    BackgroundWriteback();
    // Waits until every file given is written.
    ~BackgroundWriteback();
    BackgroundWriteback(const BackgroundWriteback&) = delete;
    BackgroundWriteback& operator=(const BackgroundWriteback&) = delete;

    // A file written whole, which nothing changes any more.
    void add(std::filesystem::path file);

private:
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::filesystem::path> files_;
    bool ending_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace krl
