// A SHA-256 computed on a thread of its own over bytes that wait in a bounded ring, so that
// the thread that receives them only copies them in and writes them out.
#pragma once
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "manager/text/digest_context.hpp"

namespace krl {

// The bytes go through three stages, in the order they were appended: held (appended, not
// yet handed on), released (handed to the hashing thread) and hashed. The ring is the only
// memory they occupy: a byte's place is reused only once it is hashed, so the holder may
// still read the bytes it released (to write them to a file) until it appends again.
//
// One thread (the holder) calls every member; the hashing thread only reads released bytes
// and updates the digest. The destructor stops the hashing thread and waits for it, so the
// thread never outlives the object, whatever ends the holder's work.
class BackgroundDigest {
public:
    // A ring of `ring_bytes`; throws CommandError "cannot start the checksum" when the
    // digest or the thread cannot be made.
    explicit BackgroundDigest(std::size_t ring_bytes);
    ~BackgroundDigest();
    BackgroundDigest(const BackgroundDigest&) = delete;
    BackgroundDigest& operator=(const BackgroundDigest&) = delete;

    // Copies `size` bytes in after the ones held, waiting while their place in the ring is
    // not hashed yet. The bytes held with them must fit with them: held() + size at most
    // the ring's size, or it would wait for ever.
    void append(const unsigned char* data, std::size_t size);
    // The bytes appended and not released.
    std::size_t held() const { return static_cast<std::size_t>(appended_ - released_); }
    // The oldest `size` held bytes (at most held()), in one piece of the ring or two when
    // they wrap around its end (the second then not empty); valid until the next append.
    // When the ring's size is a whole number of pages, each byte lies at the same offset
    // within a page as its offset in the stream since the start or the last restart.
    std::array<std::span<const unsigned char>, 2> oldest(std::size_t size) const;
    // Hands the oldest `size` held bytes on to the hashing thread.
    void release(std::size_t size);

    // Waits until every released byte is hashed and gives the SHA-256 of them all since the
    // start (or the last restart) as 64 lower-case hexadecimal digits; nothing when the
    // digest failed. The digest then starts again, as after restart.
    std::optional<std::string> finish_hex();
    // Drops the held bytes and the digest so far, once the hashing thread is idle: the
    // next byte appended is the first of a new digest and goes to the ring's start. False
    // when the digest fails to start.
    bool restart();

private:
    void hash_released();
    std::array<std::span<const unsigned char>, 2> pieces(std::uint64_t from, std::size_t size) const;
    // Waits (the lock held) until every released byte is hashed.
    void wait_idle(std::unique_lock<std::mutex>& lock);

    // The ring starts on a page boundary, so that each byte's place in it has the same offset
    // within a page as its place in the file: the system copies a write into its cache at
    // about half the speed when the two are out of step (see bench/README.md).
    static constexpr std::align_val_t kRingAlignment{4096};
    struct RingFree {
        void operator()(unsigned char* ring) const { ::operator delete[](ring, kRingAlignment); }
    };
    const std::size_t ring_size_;
    std::unique_ptr<unsigned char[], RingFree> ring_;
    // Updated by the hashing thread; started and finished by the holder while that thread is idle.
    DigestContext digest_;
    // Positions in the stream of bytes since the start: appended_ only the holder moves;
    // released_ the holder moves under the lock; hashed_ the hashing thread moves under it.
    std::uint64_t appended_ = 0;
    std::uint64_t released_ = 0;
    std::uint64_t hashed_ = 0;
    bool failed_ = false;  // an update failed: the digest is worthless until restarted
    bool stop_ = false;
    std::mutex mutex_;
    std::condition_variable work_;     // bytes released, or stop
    std::condition_variable progress_;  // bytes hashed
    std::thread thread_;
};

}  // namespace krl
