// Unpacking a release while its download is still being written, so that the install ends
// about when the download does.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "manager/install/unpack.hpp"
#include "manager/network/download.hpp"

namespace krl {

// The most a stream of a release of this size may unpack before its checksum is known:
// 4 times the size and 64 MiB more (never more than unpacked_size_limit). Plug-in bundles
// compress a few times at most. This bounds what a download that turns out damaged can put
// on the disk; a release that unpacks to more is unpacked from its verified file instead.
std::uint64_t streamed_unpack_limit(std::uint64_t release_size);

// Follows the archive file a download writes (see DownloadFollower) and unpacks it into the
// stage on a thread of its own, with unpack_stream's rules, as the bytes arrive. Nothing it
// writes leaves the stage: only finish() says whether the stage may be used, and it is to be
// called once the download has succeeded, its checksum matched. The download never waits
// for it: it reads the file back from the system's cache, so that a download the stream
// cannot follow (a server that starts the file over, an archive that can only be read from
// its central directory, a release that unpacks past streamed_unpack_limit) simply falls
// back to unpacking the verified file afterwards.
class StreamedUnpack final : public DownloadFollower {
public:
    // Makes `stage` (a new private folder) and starts the thread that unpacks `archive`,
    // the file the download is about to write, into it with at most `most_bytes` bytes.
    // Throws CommandError with the system's text when the stage cannot be made. The thread
    // that makes it must call finish() or let the destructor run.
    StreamedUnpack(std::filesystem::path archive, std::filesystem::path stage, std::uint64_t most_bytes);
    // Gives the stream up and waits for its thread; the stage is left for its owner.
    ~StreamedUnpack();
    StreamedUnpack(const StreamedUnpack&) = delete;
    StreamedUnpack& operator=(const StreamedUnpack&) = delete;

    // The download's thread.
    void written(std::uint64_t length) override;
    void started_over() override;

    // Once the whole file is written and its checksum matched: waits until the stream has
    // read it to its end. Gives an empty code when the stage holds the archive's entries,
    // checked against its central directory; UnpackError::differs_from_index (or the
    // reading's error) when the directory lists other entries than the stream held, the
    // archive to be refused; nothing when the stream was given up, its stage then removed,
    // so that the caller unpacks the file as usual. Call once, from the thread that made it.
    std::optional<std::error_code> finish();

private:
    std::optional<std::span<const unsigned char>> next_block();
    void run();

    std::filesystem::path archive_;
    std::filesystem::path stage_;
    std::uint64_t most_bytes_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t length_ = 0;     // written so far by the download
    bool complete_ = false;        // the download has ended, its checksum matched
    bool given_up_ = false;        // the stream is not to be used
    // Only the unpacking thread's.
    std::ifstream file_;
    std::uint64_t offset_ = 0;
    std::unique_ptr<unsigned char[]> block_;
    std::vector<UnpackedEntry> entries_;
    std::error_code result_;
    std::thread thread_;
};

}  // namespace krl
