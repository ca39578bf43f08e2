#include "manager/network/written_file_digest.hpp"

#include <algorithm>
#include <system_error>

#include "manager/base/command_error.hpp"
#include "manager/text/hex.hpp"

namespace krl {
namespace {

// The hashing thread maps at most this many written bytes at a time: the mapped pages count
// as the program's memory while they are mapped.
constexpr std::size_t kMapBytes = std::size_t{1} << 20;
// A hashing thread that has caught up sleeps until this many bytes wait for it (or the writer
// waits for it), rather than waking for every write: each wake costs both threads a switch.
constexpr std::uint64_t kWakeBytes = std::uint64_t{1} << 20;

}  // namespace

WrittenFileDigest::WrittenFileDigest(const platform::OutputFile& file) : file_(file), digest_(EVP_MD_CTX_new()) {
    if (!digest_ || EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr) != 1)
        throw CommandError("cannot start the checksum");
    try {
        thread_ = std::thread([this] { hash_written(); });
    } catch (const std::system_error&) {
        throw CommandError("cannot start the checksum");
    }
}

WrittenFileDigest::~WrittenFileDigest() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    work_.notify_one();
    thread_.join();
}

void WrittenFileDigest::written(std::uint64_t size) {
    bool wake;
    {
        std::lock_guard lock(mutex_);
        written_ = std::max(written_, size);
        wake = written_ - hashed_ >= kWakeBytes;
    }
    if (wake) work_.notify_one();
}

void WrittenFileDigest::hash_written() {
    platform::WrittenBytes view;
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return stop_ || written_ > hashed_; });
        if (stop_) return;
        const std::uint64_t from = hashed_;
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(written_ - from, kMapBytes));
        bool ok = !failed_;
        busy_ = true;
        lock.unlock();
        if (ok) ok = !view.map(file_, from, size) && EVP_DigestUpdate(digest_.get(), view.data(), view.size()) == 1;
        view.unmap();
        lock.lock();
        busy_ = false;
        if (!ok) failed_ = true;
        hashed_ = from + size;
        progress_.notify_all();
    }
}

void WrittenFileDigest::wait_idle(std::unique_lock<std::mutex>& lock) {
    work_.notify_one();
    progress_.wait(lock, [&] { return hashed_ == written_; });
}

std::optional<std::string> WrittenFileDigest::finish_hex() {
    std::unique_lock lock(mutex_);
    wait_idle(lock);
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool ok = !failed_ && EVP_DigestFinal_ex(digest_.get(), value, &length) == 1;
    failed_ = EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr) != 1;
    written_ = hashed_ = 0;
    if (!ok) return std::nullopt;
    return encode_hex(std::span<const std::uint8_t>(value, length));
}

bool WrittenFileDigest::restart() {
    std::unique_lock lock(mutex_);
    wait_idle(lock);
    written_ = hashed_ = 0;
    failed_ = EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr) != 1;
    return !failed_;
}

void WrittenFileDigest::drop() {
    std::unique_lock lock(mutex_);
    failed_ = true;
    // Nothing more is handed out; the piece in hand (at most kMapBytes) is let go of.
    written_ = hashed_;
    progress_.wait(lock, [&] { return !busy_; });
    written_ = hashed_;
}

}  // namespace krl
