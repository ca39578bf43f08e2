#include "manager/network/download.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <fstream>
#include <memory>
#include <openssl/evp.h>
#include <string>
#include <thread>

#include "manager/base/command_error.hpp"
#include "manager/base/settings.hpp"
#include "manager/base/tunables.hpp"
#include "manager/network/background_digest.hpp"
#include "manager/network/cancel.hpp"
#include "manager/network/http_setup.hpp"
#include "manager/text/digest_context.hpp"
#include "manager/text/hex.hpp"
#include "platform/platform.hpp"

namespace krl {
namespace {

using tunables::kConnectSeconds;
using tunables::kStallSeconds;
using tunables::kMaxRedirects;
constexpr std::string_view kStrangeAddress = "the server sent a strange download address";
constexpr const char* kTooLarge = "download failed (the file is far larger than the release says)";
using tunables::kReportInterval;
using tunables::kFirstPause;
using tunables::kPauseSlice;
using tunables::kReceiveBytes;
using tunables::kMostHeld;
using tunables::kDigestRingBytes;
static_assert(kMostHeld % kDownloadBlockBytes == 0 && kMostHeld <= kDigestRingBytes);

std::string too_large_text(std::uint64_t release_size, std::uint64_t ceiling) {
    if (ceiling >= download_size_limit(release_size)) return kTooLarge;
    // A signed length is exact and often under a MiB: it is given in bytes.
    if (ceiling < (std::uint64_t{1} << 20))
        return "download failed (the file is larger than " + std::to_string(ceiling) + " bytes)";
    return "download failed (the file is larger than " + std::to_string(ceiling >> 20) + " MiB)";
}

// The text of a download that used up its time, in whole hours when it is a number of
// them, else in seconds.
std::string took_too_long_text(const DownloadBounds& bounds) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bounds.most_time).count();
    const std::string span = seconds > 0 && seconds % 3600 == 0
                                 ? std::to_string(seconds / 3600) + (seconds == 3600 ? " hour" : " hours")
                                 : std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
    return "download failed (the download took longer than " + span + ")";
}

// The value of the header `name` (lower case, with its colon) in one header line, without
// the surrounding blanks; nothing when the line is another header.
std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
    if (line.size() < name.size()) return std::nullopt;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return std::nullopt;
    std::string_view value = line.substr(name.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() &&
           (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    return value;
}

// "bytes FIRST-LAST/LENGTH", the only form a part of a known length may come with.
struct ContentRange {
    std::uint64_t first = 0, last = 0, length = 0;
};

std::optional<ContentRange> read_content_range(std::string_view value) {
    constexpr std::string_view unit = "bytes ";
    if (value.substr(0, unit.size()) != unit) return std::nullopt;
    value.remove_prefix(unit.size());
    const auto dash = value.find('-');
    const auto slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
    // read_content_length also takes a leading "+", which has no place here.
    for (std::string_view piece : {value.substr(0, dash), value.substr(dash + 1, slash - dash - 1), value.substr(slash + 1)})
        if (piece.empty() || piece.front() == '+') return std::nullopt;
    const auto first = read_content_length(value.substr(0, dash));
    const auto last = read_content_length(value.substr(dash + 1, slash - dash - 1));
    const auto length = read_content_length(value.substr(slash + 1));
    if (!first || !last || !length || *first > *last || *last >= *length) return std::nullopt;
    return ContentRange{*first, *last, *length};
}

// The download of one file, over one request or, when the line breaks, several: a pass is
// the file from its first byte on, and a pass may be resumed part by part. The file, the
// digest and the byte counts carry over from part to part.
class Transfer {
public:
    Transfer(const Release& release, const std::filesystem::path& destination, const DownloadProgress& progress,
             std::uint64_t ceiling, DownloadFollower* follower)
        : release_(release), destination_(destination), progress_(progress), follower_(follower),
          digest_(kDigestRingBytes), limit_(std::min(download_size_limit(release.size), ceiling)),
          too_large_(too_large_text(release.size, ceiling)) {}

    // Before each request: `from` is the first byte asked for (0 for the whole file), and
    // `failure` the text the download fails with when the server's answer to a resume
    // cannot be used.
    void begin_request(std::uint64_t from, std::string failure) {
        from_ = from;
        part_started_ = false;
        restart_ = false;
        unusable_resume_ = std::move(failure);
        reset_response();
    }

    // Each response (a redirect starts a new one) has its own headers; only the last
    // response's count.
    void header_line(std::string_view line) {
        if (line.substr(0, 5) == "HTTP/") {
            reset_response();
            const auto space = line.find(' ');
            if (space != std::string_view::npos && line.size() >= space + 4) {
                int status = 0;
                for (char c : line.substr(space + 1, 3)) status = c >= '0' && c <= '9' ? status * 10 + (c - '0') : -1000;
                status_ = status;
            }
            return;
        }
        if (const auto length = header_value(line, "content-length:")) content_length_ = read_content_length(*length);
        if (const auto range = header_value(line, "content-range:")) content_range_ = read_content_range(*range);
        if (const auto tag = header_value(line, "etag:")) etag_ = std::string(*tag);
        if (const auto modified = header_value(line, "last-modified:")) last_modified_ = std::string(*modified);
    }

    // Takes what the client received, in whatever pieces it comes, and passes on the whole
    // blocks among it in one write; the rest of a block waits for more. Returns false to
    // stop the transfer.
    bool receive(const char* data, std::size_t size) {
        if (!part_started_ && !start_part()) return false;
        if (size > limit_ - received_) {
            own_failure_ = too_large_;
            return false;
        }
        received_ += size;
        const auto* bytes = reinterpret_cast<const unsigned char*>(data);
        while (size > 0) {
            const std::size_t n = std::min(size, kMostHeld - digest_.held());
            digest_.append(bytes, n);
            bytes += n;
            size -= n;
            if (digest_.held() == kMostHeld && !pass_on(kMostHeld)) return false;
        }
        if (!pass_on(digest_.held() / kDownloadBlockBytes * kDownloadBlockBytes)) return false;
        return report_if_due();
    }

    // Bytes held back for longer than the report interval are written and reported as a
    // short block. Returns false to stop the transfer.
    bool report_if_due() {
        if (digest_.held() == 0 || std::chrono::steady_clock::now() - last_report_ < kReportInterval) return true;
        return flush();
    }

    // Writes the bytes held back; after a break they are the last good bytes, and the next
    // part begins after them. Returns false after a failure (see fail_now).
    bool flush() { return pass_on(digest_.held()); }

    // After the body has ended: the last partial block, and the file of an empty body.
    void finish() {
        if (!part_started_ && !start_part()) fail_now();
        if (!flush()) fail_now();
        if (auto error = file_.close()) throw CommandError(platform::os_error_text(error));
    }

    // Once the hashing thread has caught up with every byte written.
    std::string digest_hex() {
        auto hex = digest_.finish_hex();
        if (!hex) throw CommandError("cannot finish the checksum");
        return *hex;
    }

    // The address a request is about to be sent to was refused.
    void refuse_address() { own_failure_ = std::string(kStrangeAddress); }

    // A failure of our own side that stopped the transfer, thrown as it is.
    void fail_now() {
        if (progress_error_) std::rethrow_exception(progress_error_);
        if (own_failure_) throw CommandError(*own_failure_);
    }
    bool has_own_failure() const { return own_failure_ || progress_error_; }
    // The body of the last request had begun.
    bool part_started() const { return part_started_; }
    // The last request was stopped because its part belongs to another version of the file.
    bool must_restart() const { return restart_; }
    // Some of the file has come, in this pass or an earlier one.
    bool has_bytes() const { return highest_ > 0 || digest_.held() > 0; }
    // The furthest the download has come, over every pass.
    std::uint64_t highest() const { return highest_; }
    // The whole file of this pass is written.
    bool complete() const { return pass_length_ && done_ == *pass_length_; }
    // Where the next request begins: after the bytes written when the server can be asked
    // for the rest of the same file (it named the file's length and a version of it),
    // otherwise at the start.
    std::uint64_t resume_point() const {
        if (validator_.empty() || !pass_length_ || done_ == 0 || done_ >= *pass_length_) return 0;
        return done_;
    }
    // The header that makes the server send the rest only of the same version of the file.
    std::string if_range_header() const { return "If-Range: " + validator_; }

    // A cancelled download leaves no file behind.
    void discard() {
        (void)file_.close();
        if (file_created_) platform::remove_tree(destination_);
    }

private:
    void reset_response() {
        status_ = 0;
        content_length_.reset();
        content_range_.reset();
        etag_.clear();
        last_modified_.clear();
    }

    // What tells one version of the file from another: a strong entity tag, else the time
    // of its last change; empty when the answer gives neither.
    std::string answer_validator() const {
        if (etag_.size() >= 2 && etag_.front() == '"') return etag_;
        return last_modified_;
    }

    // At the first byte of an answer's body (or at its end, for an empty one).
    bool start_part() {
        part_started_ = true;
        if (from_ > 0) {
            if (status_ == 206) return start_resumed_part();
            // Any other answer but the whole file cannot be used.
            if (status_ != 200) {
                own_failure_ = unusable_resume_;
                return false;
            }
        }
        return start_pass();
    }

    // A part from the resume point to the end of the same file, or nothing of it is used.
    bool start_resumed_part() {
        if (!content_range_ || content_range_->first != from_ || content_range_->length != *pass_length_ ||
            content_range_->last + 1 != *pass_length_) {
            own_failure_ = unusable_resume_;
            return false;
        }
        if (answer_validator() != validator_) {  // another version of the file: no mixing
            restart_ = true;
            return false;
        }
        return true;
    }

    // The whole file from its first byte: the first answer, or the server starting over.
    bool start_pass() {
        if (file_.is_open()) (void)file_.close();  // reopening empties it
        if (file_created_ && follower_) follower_->started_over();
        if (!digest_.restart()) {
            own_failure_ = "cannot start the checksum";
            return false;
        }
        done_ = 0;
        pass_length_ = content_length_;
        validator_ = answer_validator();
        total_ = content_length_.value_or(release_.size);
        if (content_length_ && *content_length_ > limit_) {  // refused before a byte is written
            own_failure_ = too_large_;
            return false;
        }
        if (auto error = file_.open(destination_)) {
            own_failure_ = platform::os_error_text(error);
            return false;
        }
        file_created_ = true;
        return true;
    }

    // The oldest `size` held bytes: handed to the hashing thread, written in one go (two
    // when they wrap around the ring's end), then reported block by block as if each had
    // been written on its own, the last block short when `size` is not a whole number of them.
    bool pass_on(std::size_t size) {
        if (size == 0) return true;
        const auto pieces = digest_.oldest(size);
        digest_.release(size);
        for (const auto piece : pieces) {
            if (piece.empty()) continue;
            if (auto error = file_.write(piece.data(), piece.size())) {
                own_failure_ = platform::os_error_text(error);
                return false;
            }
        }
        if (follower_) follower_->written(done_ + size);
        last_report_ = std::chrono::steady_clock::now();
        for (std::size_t reported = 0; reported < size;) {
            const std::size_t block = std::min(kDownloadBlockBytes, size - reported);
            reported += block;
            done_ += block;
            // A pass that starts over is shown at the furthest point reached until it gets further.
            highest_ = std::max(highest_, done_);
            if (progress_) {
                try {
                    progress_(highest_, total_);
                } catch (...) {
                    progress_error_ = std::current_exception();
                    return false;
                }
            }
        }
        return true;
    }

    const Release& release_;
    const std::filesystem::path& destination_;
    const DownloadProgress& progress_;
    DownloadFollower* follower_;
    // The bytes between the client and the file, and their digest.
    BackgroundDigest digest_;
    platform::OutputFile file_;
    bool file_created_ = false;
    // The request under way and its answer.
    std::uint64_t from_ = 0;
    bool part_started_ = false;
    bool restart_ = false;
    std::string unusable_resume_;
    int status_ = 0;
    std::optional<std::uint64_t> content_length_;
    std::optional<ContentRange> content_range_;
    std::string etag_;
    std::string last_modified_;
    // The pass: its length and version as its first answer gave them.
    std::optional<std::uint64_t> pass_length_;
    std::string validator_;
    std::uint64_t done_ = 0;
    // Every byte of every request's body, over all passes and parts: one download, one limit.
    std::uint64_t received_ = 0;
    std::uint64_t total_ = 0;
    std::uint64_t highest_ = 0;
    std::uint64_t limit_;
    std::string too_large_;
    std::chrono::steady_clock::time_point last_report_ = std::chrono::steady_clock::now();
    std::optional<std::string> own_failure_;
    std::exception_ptr progress_error_;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    static_cast<Transfer*>(user)->header_line(std::string_view(data, size * count));
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    const size_t n = size * count;
    return static_cast<Transfer*>(user)->receive(data, n) ? n : 0;
}

// Called often while bytes flow and about once a second while the line is quiet.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    if (cancel_requested()) return 1;
    return static_cast<Transfer*>(user)->report_if_due() ? 0 : 1;
}

// What the check before each request needs: the handle (for the address it is about to
// use), the rule and the transfer to tell why it stopped.
struct AddressCheck {
    CURL* handle = nullptr;
    AddressRule rule = nullptr;
    Transfer* transfer = nullptr;
};

// Called once the connection for a request is made and before anything is sent on it, for
// the first address and for every redirect's.
int on_before_request(void* user, char*, char*, int, int) {
    auto* check = static_cast<AddressCheck*>(user);
    char* url = nullptr;
    if (curl_easy_getinfo(check->handle, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url || !check->rule(url)) {
        check->transfer->refuse_address();
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

// The failures of the line itself, after which the same request may well succeed: the
// connection broke, went quiet or could not be made again. Error statuses, our own side's
// failures and refusals of the address are not among them.
bool is_break(CURLcode rc) {
    switch (rc) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_COULDNT_CONNECT:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return true;
    default:
        return false;
    }
}

// Sleeps for `pause`, or less when the cancel request comes; true when it came.
bool pause_unless_cancelled(std::chrono::milliseconds pause) {
    const auto until = std::chrono::steady_clock::now() + pause;
    while (std::chrono::steady_clock::now() < until) {
        if (cancel_requested()) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            kPauseSlice, until - std::chrono::steady_clock::now()));
    }
    return cancel_requested();
}

// One request for the file from byte `from` on (0: the whole file, without a Range), given
// up after `time_left`; with a rule, every address it goes to is held to it.
CURLcode request(const Release& release, Transfer& transfer, std::uint64_t from, char* error_buffer,
                 std::chrono::milliseconds time_left, AddressRule rule) {
    CurlHandle handle = new_curl_handle();
    CURL* h = handle.get();
    AddressCheck check{h, rule, &transfer};
    if (rule) {
        curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_before_request);
        curl_easy_setopt(h, CURLOPT_PREREQDATA, &check);
    }
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(time_left.count(), 1)));
    CurlHeaders headers;
    curl_easy_setopt(h, CURLOPT_URL, release.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);  // a status of 400 or more ends it before any body
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBytes);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    const std::string range = std::to_string(from) + "-";
    if (from > 0) {
        curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
        headers.reset(curl_slist_append(nullptr, transfer.if_range_header().c_str()));
        if (!headers) throw CommandError("cannot start the network client");
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    }
    error_buffer[0] = '\0';
    return curl_easy_perform(h);
}

}  // namespace

std::uint64_t download_size_limit(std::uint64_t release_size) {
    constexpr std::uint64_t kSlack = tunables::kDownloadSlackBytes;
    if (release_size > (UINT64_MAX - kSlack) / 2) return UINT64_MAX;
    return release_size * 2 + kSlack;
}

std::optional<std::uint64_t> read_content_length(std::string_view value) {
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t number = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
        number = number * 10 + digit;
    }
    return number;
}

void download_release(const Release& release, const std::filesystem::path& destination,
                      const DownloadProgress& progress, std::uint64_t ceiling, DownloadFollower* follower) {
    download_release_within(release, destination, progress, ceiling, download_bounds(), nullptr, follower);
}

void download_release_within(const Release& release, const std::filesystem::path& destination,
                             const DownloadProgress& progress, std::uint64_t ceiling, const DownloadBounds& bounds,
                             AddressRule every_address, DownloadFollower* follower) {
    Transfer transfer(release, destination, progress, ceiling, follower);
    const auto cancelled = [&transfer] {
        transfer.discard();
        return CommandError(cancelled_text());
    };
    const auto deadline = std::chrono::steady_clock::now() + bounds.most_time;
    const auto time_left = [&deadline] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    std::uint64_t from = 0;
    std::string failure;    // the text of the last break, which ends the download if it is the last
    // A download that breaks off is taken up again as many times in a row as the setting
    // allows; a try that brings the download further than it ever was starts the count
    // again, so a long download over a poor line may break often and still end, within the
    // download's bounds on requests and time.
    int tries_in_a_row = 0;  // tries again since the download last got further
    for (int requests = 1;; ++requests) {
        transfer.begin_request(from, failure);
        const std::uint64_t furthest_before = transfer.highest();
        char error_buffer[CURL_ERROR_SIZE] = {};
        CURLcode rc;
        try {
            rc = request(release, transfer, from, error_buffer, time_left(), every_address);
        } catch (const CommandError&) {
            if (cancel_requested()) throw cancelled();
            throw;
        }
        if (rc == CURLE_OK) break;
        if (cancel_requested()) throw cancelled();
        if (!transfer.must_restart()) {
            if (transfer.has_own_failure()) transfer.fail_now();
            if (rc == CURLE_OPERATION_TIMEDOUT && time_left().count() <= 0) throw CommandError(took_too_long_text(bounds));
            std::string description = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
            if (transfer.part_started() && rc == CURLE_OPERATION_TIMEDOUT)
                description = "the server stopped answering: " + description;
            failure = "download failed (" + description + ")";
            // Only a line that broke after bytes came is tried again; an error status, a
            // refused address or a server never reached fails at once.
            if (!is_break(rc) || !transfer.has_bytes()) throw CommandError(failure);
        }
        // The bytes that came before the break are good: they are kept, and the next part
        // follows them.
        if (!transfer.flush()) transfer.fail_now();
        if (transfer.complete()) break;
        if (transfer.highest() > furthest_before) tries_in_a_row = 0;
        if (++tries_in_a_row > bounds.retries || requests >= bounds.most_requests) throw CommandError(failure);
        const auto pause = kFirstPause * (1 << (tries_in_a_row - 1));
        if (time_left() <= pause) throw CommandError(took_too_long_text(bounds));
        if (pause_unless_cancelled(pause)) throw cancelled();
        from = transfer.must_restart() ? 0 : transfer.resume_point();
    }
    transfer.finish();
    if (transfer.digest_hex() != checksum_text(release.sha256))
        throw CommandError(std::string(kDamagedDownloadText));
}

std::optional<std::string> file_sha256(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    DigestContext digest(EVP_MD_CTX_new());
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    auto block = std::make_unique<char[]>(kDownloadBlockBytes);
    while (in) {
        in.read(block.get(), static_cast<std::streamsize>(kDownloadBlockBytes));
        const auto got = in.gcount();
        if (got > 0 && EVP_DigestUpdate(digest.get(), block.get(), static_cast<std::size_t>(got)) != 1) return std::nullopt;
    }
    if (in.bad()) return std::nullopt;
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest.get(), value, &length) != 1) return std::nullopt;
    return encode_hex(std::span<const std::uint8_t>(value, length));
}

}  // namespace krl
