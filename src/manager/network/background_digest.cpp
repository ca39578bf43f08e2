/*
 * Feeds a SHA-256 from a ring through three growing positions, hashed_ <= released_ <= appended_,
 * whose remainders by the ring's size give places in it. append fills the ring, release moves
 * bytes within reach of the hashing thread, and hash_released digests them in slices outside the
 * lock. Small releases may leave that thread asleep, so whoever has to wait for progress wakes it
 * first.
 */
#include "manager/network/background_digest.hpp"

#include <algorithm>
#include <system_error>

#include "manager/base/command_error.hpp"
#include "manager/base/tunables.hpp"
#include "manager/text/hex.hpp"

namespace krl {
namespace {

using tunables::kHashSlice;
using tunables::kWakeBytes;

}  // namespace

BackgroundDigest::BackgroundDigest(std::size_t ring_bytes)
    : ring_size_(ring_bytes), ring_(static_cast<unsigned char*>(::operator new[](ring_bytes, kRingAlignment))), digest_(EVP_MD_CTX_new()) {
    if (!digest_ || EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr) != 1)
        throw CommandError("cannot start the checksum");
    // Started last, since the thread uses the ring and the digest at once.
    try {
        thread_ = std::thread([this] { hash_released(); });
    } catch (const std::system_error&) {
        throw CommandError("cannot start the checksum");
    }
}

BackgroundDigest::~BackgroundDigest() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, or the thread could test its condition, miss the change and sleep
        // through the notification. Released bytes not yet hashed are abandoned.
        stop_ = true;
    }
    work_.notify_one();
    thread_.join();
}

void BackgroundDigest::append(const unsigned char* data, std::size_t size) {
    {
        std::unique_lock lock(mutex_);
        // With a ring of 8192, appended_ 10000, hashed_ 4000 and size 3000, 9000 bytes would be in
        // use, so this waits until hashed_ reaches 4808.
        if (appended_ + size - hashed_ > ring_size_) {
            // release may have left bytes below its wake threshold; without this both threads
            // could sleep for ever.
            work_.notify_one();
            progress_.wait(lock, [&] { return appended_ + size - hashed_ <= ring_size_; });
        }
    }
    // The place is free: nothing but this thread touches it until it is released.
    const std::size_t at = static_cast<std::size_t>(appended_ % ring_size_);
    const std::size_t first = std::min(size, ring_size_ - at);
    std::copy_n(data, first, ring_.get() + at);
    std::copy_n(data + first, size - first, ring_.get());
    appended_ += size;
}

std::array<std::span<const unsigned char>, 2> BackgroundDigest::pieces(std::uint64_t from, std::size_t size) const {
    const std::size_t at = static_cast<std::size_t>(from % ring_size_);
    // In a ring of 8192, 500 bytes from position 16192 start at place 8000: 192 there, then 308
    // from the ring's start.
    const std::size_t first = std::min(size, ring_size_ - at);
    return {std::span<const unsigned char>(ring_.get() + at, first),
            std::span<const unsigned char>(ring_.get(), size - first)};
}

std::array<std::span<const unsigned char>, 2> BackgroundDigest::oldest(std::size_t size) const {
    return pieces(released_, std::min(size, held()));
}

void BackgroundDigest::release(std::size_t size) {
    bool wake;
    {
        std::lock_guard lock(mutex_);
        released_ += std::min(size, held());
        // Half the ring caps the threshold, so that a small ring still wakes the thread before it
        // is full.
        wake = released_ - hashed_ >= std::min(kWakeBytes, ring_size_ / 2);
    }
    if (wake) work_.notify_one();
}

void BackgroundDigest::hash_released() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return stop_ || released_ > hashed_; });
        if (stop_) return;
        const std::uint64_t from = hashed_;
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(released_ - from, kHashSlice));
        bool ok = !failed_;
        lock.unlock();
        for (const auto piece : pieces(from, size))
            if (ok && !piece.empty()) ok = EVP_DigestUpdate(digest_.get(), piece.data(), piece.size()) == 1;
        lock.lock();
        // A failure sticks, yet hashed_ still advances below, or waiting callers would never
        // return.
        failed_ = !ok;
        hashed_ = from + size;
        progress_.notify_all();
    }
}

void BackgroundDigest::wait_idle(std::unique_lock<std::mutex>& lock) {
    work_.notify_one();
    progress_.wait(lock, [&] { return hashed_ == released_; });
}

std::optional<std::string> BackgroundDigest::finish_hex() {
    std::unique_lock lock(mutex_);
    wait_idle(lock);
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool ok = !failed_ && EVP_DigestFinal_ex(digest_.get(), value, &length) == 1;
    // Positions run on here, so bytes still held count towards the next digest.
    failed_ = EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr) != 1;
    if (!ok) return std::nullopt;
    return encode_hex(std::span<const std::uint8_t>(value, length));
}

bool BackgroundDigest::restart() {
    std::unique_lock lock(mutex_);
    // The thread must be idle before the reset: in mid-slice it would afterwards store a hashed_
    // from the old stream.
    wait_idle(lock);
    // The held bytes are dropped and, every released byte being hashed, the ring is empty:
    // the new stream starts at the ring's start, as the file it is written to starts over.
    appended_ = released_ = hashed_ = 0;
    failed_ = EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr) != 1;
    return !failed_;
}

}  // namespace krl
