#include "manager/install/streamed_unpack.hpp"

#include <algorithm>

#include "manager/base/command_error.hpp"
#include "platform/platform.hpp"

namespace krl {
namespace {

namespace fs = std::filesystem;

// Read back in blocks of this size: few calls, and little held beside the system's cache.
constexpr std::size_t kReadBytes = std::size_t{1} << 20;

}  // namespace

std::uint64_t streamed_unpack_limit(std::uint64_t release_size) {
    constexpr std::uint64_t kRatio = 4;
    constexpr std::uint64_t kSlack = std::uint64_t{64} << 20;
    const std::uint64_t limit =
        release_size > (UINT64_MAX - kSlack) / kRatio ? UINT64_MAX : release_size * kRatio + kSlack;
    return std::min(limit, unpacked_size_limit(release_size));
}

StreamedUnpack::StreamedUnpack(fs::path archive, fs::path stage, std::uint64_t most_bytes)
    : archive_(std::move(archive)), stage_(std::move(stage)), most_bytes_(most_bytes),
      block_(std::make_unique<unsigned char[]>(kReadBytes)) {
    if (auto error = platform::create_private_folder(stage_)) throw CommandError(platform::os_error_text(error));
    thread_ = std::thread([this] { run(); });
}

StreamedUnpack::~StreamedUnpack() {
    {
        const std::lock_guard lock(mutex_);
        given_up_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void StreamedUnpack::written(std::uint64_t length) {
    {
        const std::lock_guard lock(mutex_);
        length_ = length;
    }
    changed_.notify_all();
}

void StreamedUnpack::started_over() {
    // The file is emptied and written anew; what was unpacked from the first pass could mix
    // with the second, so the stream is not used at all.
    {
        const std::lock_guard lock(mutex_);
        given_up_ = true;
    }
    changed_.notify_all();
}

std::optional<std::span<const unsigned char>> StreamedUnpack::next_block() {
    std::uint64_t available = 0;
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return given_up_ || complete_ || length_ > offset_; });
        if (given_up_) return std::nullopt;
        available = length_ - offset_;
        if (available == 0) return std::span<const unsigned char>();  // complete: the end
    }
    if (!file_.is_open()) {
        file_.open(archive_, std::ios::binary);
        if (!file_) return std::nullopt;
    }
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(available, kReadBytes));
    file_.read(reinterpret_cast<char*>(block_.get()), static_cast<std::streamsize>(size));
    if (static_cast<std::size_t>(file_.gcount()) != size) return std::nullopt;
    offset_ += size;
    {
        // Bytes read while the file was being emptied for a new pass are no bytes of the archive.
        const std::lock_guard lock(mutex_);
        if (given_up_) return std::nullopt;
    }
    return std::span<const unsigned char>(block_.get(), size);
}

void StreamedUnpack::run() {
    const ArchiveBytes next = [this] { return next_block(); };
    result_ = unpack_stream(next, stage_, most_bytes_, entries_);
    file_.close();
    if (result_) {
        // The download goes on without a reader; finish() falls back.
        const std::lock_guard lock(mutex_);
        given_up_ = true;
    }
}

std::optional<std::error_code> StreamedUnpack::finish() {
    {
        const std::lock_guard lock(mutex_);
        complete_ = true;
    }
    changed_.notify_all();
    thread_.join();
    bool given_up = false;
    {
        const std::lock_guard lock(mutex_);
        given_up = given_up_;
    }
    if (given_up || result_) {
        platform::remove_tree(stage_);
        return std::nullopt;
    }
    const auto checked = check_against_index(archive_, stage_, entries_);
    if (checked == UnpackError::needs_index) {
        platform::remove_tree(stage_);
        return std::nullopt;
    }
    return checked;
}

}  // namespace krl
