// Fetching a release's file to disk with its SHA-256 checked as the bytes arrive.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "manager/base/settings.hpp"
#include "manager/base/release.hpp"
#include "manager/base/tunables.hpp"

namespace krl {

// The body is written and reported in blocks of this size, each as soon as it is complete,
// while a thread of its own computes the digest of the bytes written; a few MiB at most are
// held between the network and the disk.
using tunables::kDownloadBlockBytes;

// The most a download may bring before it is given up: twice the release's size and 64 MiB
// more. The size is only the vendor's word (the checksum is the test of the file), so the
// margin is wide; it is there so that a server that never stops sending cannot fill the disk.
std::uint64_t download_size_limit(std::uint64_t release_size);

// The text of a file whose SHA-256 is not the one it should have.
inline constexpr std::string_view kDamagedDownloadText = "the download is damaged (checksum): try again";

// No ceiling beyond download_size_limit.
inline constexpr std::uint64_t kNoDownloadCeiling = UINT64_MAX;

// Called on the downloading thread after every block written: bytes written so far and the
// expected length. A block is 65536 bytes, or fewer when bytes have waited 250 ms for the
// rest of their block, so that a slow line still shows progress at least that often.
using DownloadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Told how far the file of a download is written, so that a reader can follow it while it
// grows: written() after each write with the file's length so far, started_over() before
// the file is emptied for a pass that starts again from its first byte. Called on the
// downloading thread; must not throw.
class DownloadFollower {
public:
    virtual void written(std::uint64_t length) = 0;
    virtual void started_over() = 0;

protected:
    ~DownloadFollower() = default;
};

// Downloads `release.url` into `destination` (its folder must exist; an existing file is
// overwritten) and succeeds only when the file's SHA-256 equals `release.sha256` compared
// without regard to case. The expected length is the answer's Content-Length, or
// `release.size` when the answer has none that reads as a number. Throws CommandError:
// "download failed (<description>)" for no answer, an error status, a broken transfer or a
// body that announces or passes `download_size_limit` of the release's size (or
// `ceiling`, a fixed bound that trusts no field of the release: "download failed (the file
// is larger than N MiB)"); "download failed (the server stopped answering: …)" when the
// body stalls; the system's description alone when the file cannot be created or written;
// "the download is damaged (checksum): try again" when the digest differs; kCancelledText
// once the program is closing, the partial file then removed. Any other partly written file is
// left for the caller, who owns the folder.
//
// A transfer that breaks off (the connection resets or goes quiet, the body ends short, or
// a new connection cannot be made) after some of the body came is taken up again, after a
// pause of 250 ms, then 500 ms, 1 s and so on, up to download_retries() times in a row
// (KRL_DOWNLOAD_RETRIES, 3 unless set; 0: a break fails at once); a try that brings the
// file further than it ever was starts the count again. The server is asked for the rest
// ("Range: bytes=N-" after the N bytes written, with "If-Range" and the first answer's strong
// ETag, else its Last-Modified), and the rest is used only when it comes as 206 with the
// Content-Range "bytes N-(L-1)/L" of the first answer's length L and the same ETag or
// Last-Modified; the digest goes on over it. An answer with neither header, or without a
// length, is fetched again from the start; so is the file when the server answers 200, or
// 206 for another version of it: the file is emptied and the digest begun again, while the
// progress stays at the furthest point reached until the new pass passes it. Any other
// answer ends the download with the break's text; error statuses, our own side's failures,
// a server never reached and a cancel end it at once. After the last try the text is that
// of the last break.
//
// The whole download is bounded as manager/base/settings.hpp says, over all its requests:
// the bytes received by all of them count against the one size limit (the text of a body
// that passes it); at most kDownloadMostRequests requests, after which the text is that of
// the last break; and at most kDownloadMostTime in all: "download failed (the download took
// longer than N hours)". Call from one worker thread per download; the progress comes on it.
// With `follower`, it is told of every write (see DownloadFollower).
void download_release(const Release& release, const std::filesystem::path& destination,
                      const DownloadProgress& progress, std::uint64_t ceiling = kNoDownloadCeiling,
                      DownloadFollower* follower = nullptr);

// Which addresses a download may be fetched from: asked of its first address and of every
// address a redirect leads to. Must be callable from the downloading thread.
using AddressRule = bool (*)(std::string_view url);

// download_release with the bounds given (download_release uses download_bounds()) and, when
// `every_address` is given, each address of the download, the first and every redirect's,
// held to it before a request is sent there: one it refuses ends the download at once with
// "the server sent a strange download address". Fails as download_release does otherwise.
void download_release_within(const Release& release, const std::filesystem::path& destination,
                             const DownloadProgress& progress, std::uint64_t ceiling, const DownloadBounds& bounds,
                             AddressRule every_address = nullptr, DownloadFollower* follower = nullptr);

// The SHA-256 of the file at `path` as 64 lower-case hexadecimal digits, read in blocks of
// kDownloadBlockBytes with the digest the downloads use; nothing when it cannot be read.
std::optional<std::string> file_sha256(const std::filesystem::path& path);

// A Content-Length value as an unsigned decimal number (a leading "+" allowed), or nothing
// when it is empty, not a number or too large.
std::optional<std::uint64_t> read_content_length(std::string_view value);

}  // namespace krl
