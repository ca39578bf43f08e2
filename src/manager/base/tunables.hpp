// Every time-out, retry, grace, interval and size cap of the program, with its value, in one
// place: to see what the program waits for and how much it accepts, or to change one, read
// here. Each module takes the ones it needs by name (`using tunables::kName;`); none keeps a
// copy. The messages that quote a value ("more than 5", "30 seconds") are written beside
// their use and must follow a change here. Fixed at build time; any thread may read them.
//
// Two bounds are build settings instead, set where the build is configured:
// KRL_MAX_INSTALLER_MIB (src/manager/CMakeLists.txt), the most the manager's own installer
// download may bring, and KRL_DOWNLOAD_RETRIES, read from the environment at each download
// (kDefaultDownloadRetries below when unset).
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace krl::tunables {

// ---- Closing ---------------------------------------------------------------------------

// How long calls still running when the program begins to close (the window closed, Ctrl-C
// in krl) have to stop before it ends without them: with the exit's own steps, the whole
// end stays within two seconds.
inline constexpr std::chrono::milliseconds kClosingGrace{1200};
// Of a call whose files are placed, how long its clearing up may take at the exit.
inline constexpr std::chrono::milliseconds kClearUpTime{500};

// ---- Requests to the vendor's server ---------------------------------------------------

// The whole of one request (answer and body) to the server's interface.
inline constexpr std::chrono::seconds kRequestLimit{30};
// The whole of one request for signed catalogue metadata, in seconds.
inline constexpr long kMetadataRequestSeconds = 30;
// Redirects followed by any request before it is given up.
inline constexpr long kMaxRedirects = 5;
// The largest successful answer body accepted, so that a broken or hostile server cannot
// exhaust memory.
inline constexpr std::size_t kMaxAnswerBytes = 32u << 20;

// ---- Downloads ---------------------------------------------------------------------------

// Connecting to the file's server, in seconds.
inline constexpr long kConnectSeconds = 20;
// A connection on which nothing moves for this long, in seconds, is given up, whether the
// answer or the body is awaited.
inline constexpr long kStallSeconds = 60;
// How many times in a row a download that breaks off is taken up again from where it stopped
// when KRL_DOWNLOAD_RETRIES is not set, and the most that the variable may ask for (a larger
// value counts as unset). A try that brings the file further than it ever was starts the
// count again.
inline constexpr int kDefaultDownloadRetries = 3;
inline constexpr int kMostDownloadRetries = 10;
// The pause before the first try again, doubled before each further one.
inline constexpr std::chrono::milliseconds kFirstPause{250};
// How often a pause looks at the cancel request.
inline constexpr std::chrono::milliseconds kPauseSlice{10};
// The most requests one download may make, the first one and every try again together; the
// tries in a row above stop a line that brings nothing, this stops one that brings a little
// each time (a server answering every resume with a few bytes).
inline constexpr int kDownloadMostRequests = 64;
// The longest one download may take from its first request to its last byte, pauses
// included; a line that trickles a few bytes a second never looks stalled.
inline constexpr std::chrono::seconds kDownloadMostTime = std::chrono::hours(6);
// The bytes received over every request of one download together may not pass twice the
// release's size and this much more (download_size_limit), however often the server starts
// the file over.
inline constexpr std::uint64_t kDownloadSlackBytes = std::uint64_t{64} << 20;
// Bytes that arrived are reported within this time even when they fill no whole block, so
// that a slow line still moves the progress.
inline constexpr std::chrono::milliseconds kReportInterval{250};

// ---- Download buffers --------------------------------------------------------------------

// The body is written and reported in blocks of this size, each as soon as it is complete,
// while a thread of its own computes the digest of the bytes written.
inline constexpr std::size_t kDownloadBlockBytes = 65536;
// The client's receive buffer: fewer, larger reads from the connection (the client still
// hands them over 16 KiB at a time, and the file is written a block at a time).
inline constexpr long kReceiveBytes = 512L << 10;
// The most bytes held before they are written, however the client hands them over; a
// whole number of blocks. Written while they are still in the processor's cache, their copy
// into the system's costs less: beside a busy machine 256 KiB took 0.62-1.01 of curl's time
// where 1 MiB took 0.66-1.35 (alternating, three runs; see bench/README.md).
inline constexpr std::size_t kMostHeld = std::size_t{256} << 10;
// Written bytes wait here for the hashing thread; when it falls this far behind, the
// receiving waits for it.
inline constexpr std::size_t kDigestRingBytes = std::size_t{4} << 20;
// The hashing thread takes at most this many released bytes at a time, so that their place
// in the ring comes free while it works through a long run of them.
inline constexpr std::size_t kHashSlice = std::size_t{256} << 10;
// A hashing thread that has caught up sleeps until this many bytes wait for it (or the holder
// waits for it), rather than waking for every block: each wake costs both threads a switch.
inline constexpr std::size_t kWakeBytes = std::size_t{1} << 20;

// ---- Files the program reads -------------------------------------------------------------

// A session file holds three short texts; anything far larger is not one.
inline constexpr std::size_t kMaxSessionFileBytes = 1 << 20;
// A bundle's version file (moduleinfo.json, Info.plist) is small; the cap keeps a huge (or
// endless) one from taking the memory.
inline constexpr std::size_t kMaxVersionFileBytes = 4u << 20;
// An archive on this computer: 64 GiB, far above any plug-in's release, so that a file that
// never ends (a sparse file of terabytes) is refused at once.
inline constexpr std::uint64_t kMaxLocalArchiveBytes = std::uint64_t{64} << 30;
// A studio's manifest or SHA256SUMS: 16 MiB, thousands of times what a studio's list of
// plug-ins takes, so that a file that never ends is refused at once.
inline constexpr std::size_t kMaxStudioFileBytes = std::size_t{16} << 20;
// The note a failed self-update leaves for the next start.
inline constexpr std::size_t kMostNoteBytes = 4096;
// A signing key file (it is tiny; anything much larger is not one).
inline constexpr std::size_t kKeyFileLimit = 4096;
// What one refresh of the signed catalogue reads, so that an endless or huge answer costs
// nothing but its first bytes; and how many root versions one refresh may pass.
inline constexpr std::uint64_t kMaxRootBytes = 1u << 20;
inline constexpr std::uint64_t kMaxTimestampBytes = 1u << 20;
inline constexpr std::uint64_t kMaxSnapshotBytes = 10u << 20;
inline constexpr std::uint64_t kMaxTargetsBytes = 10u << 20;
inline constexpr std::uint64_t kMaxRootRotations = 1024;

// ---- Threads -----------------------------------------------------------------------------

// Worker threads kept waiting for the next call, and how long one waits before it ends.
inline constexpr std::size_t kDefaultMaxIdle = 4;
inline constexpr std::chrono::milliseconds kDefaultIdleTime{30000};

// ---- krl ---------------------------------------------------------------------------------

// A progress bar on the terminal is drawn again at most this often while its percentage
// stays the same.
inline constexpr std::chrono::milliseconds kProgressRedrawInterval{200};

// ---- The window ------------------------------------------------------------------------

// After the page's web process failed and the page was loaded again, how long a second
// failure is taken as the same fault rather than a new one.
inline constexpr std::chrono::seconds kPageRecoveryPause{10};
// How long the page may hang (its web process reported unresponsive) before it is loaded
// again.
inline constexpr std::chrono::seconds kHangGrace{5};
// How long a second launch waits for the running window to answer before it opens its own,
// in milliseconds.
inline constexpr int kAnswerMilliseconds = 5000;

}  // namespace krl::tunables
