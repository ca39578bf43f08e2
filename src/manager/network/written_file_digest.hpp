// A SHA-256 computed on a thread of its own over the bytes of a file as they are written, read
// back from the system's cache of the file through a mapping: the thread that receives the
// bytes only writes them, and nothing is copied for the digest.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "manager/text/digest_context.hpp"
#include "platform/platform.hpp"

namespace krl {

// One thread (the writer) calls every member and owns the file: it writes bytes to the file
// from its start and then says how far the file is written. The hashing thread maps and
// hashes written bytes only, in order. The writer must not close, reopen or shorten the file
// while bytes wait to be hashed: finish_hex(), restart() and drop() return once the hashing
// thread has let go of the file. The destructor stops the hashing thread and waits for it,
// so the thread never outlives the object; the file must outlive it.
class WrittenFileDigest {
public:
    // Throws CommandError "cannot start the checksum" when the digest or the thread cannot be made.
    explicit WrittenFileDigest(const platform::OutputFile& file);
    ~WrittenFileDigest();
    WrittenFileDigest(const WrittenFileDigest&) = delete;
    WrittenFileDigest& operator=(const WrittenFileDigest&) = delete;

    // The file now holds `size` bytes from its start (since the last restart), all written.
    void written(std::uint64_t size);
    // Waits until every written byte is hashed and gives the SHA-256 of them as 64 lower-case
    // hexadecimal digits; nothing when the digest or a mapping failed. The digest then starts
    // again, as after restart.
    std::optional<std::string> finish_hex();
    // Forgets the bytes so far once the hashing thread has let go of the file: the next bytes
    // written are the first of a new digest (the file is emptied and written again). False
    // when the digest fails to start.
    bool restart();
    // Gives up the bytes not hashed yet, for a download that ends without its digest: returns
    // once the hashing thread has let go of the file, without waiting for the rest.
    void drop();

private:
    void hash_written();
    // Waits (the lock held) until the hashing thread has hashed every written byte.
    void wait_idle(std::unique_lock<std::mutex>& lock);

    const platform::OutputFile& file_;
    // Updated by the hashing thread; started and finished by the writer while that thread is idle.
    DigestContext digest_;
    std::uint64_t written_ = 0;  // the writer moves it, under the lock
    std::uint64_t hashed_ = 0;   // the hashing thread moves it, under the lock
    bool failed_ = false;        // an update or a mapping failed: the digest is worthless until restarted
    bool busy_ = false;          // the hashing thread holds a piece of the file, the lock let go
    bool stop_ = false;
    std::mutex mutex_;
    std::condition_variable work_;      // bytes written, or stop
    std::condition_variable progress_;  // bytes hashed
    std::thread thread_;
};

}  // namespace krl
