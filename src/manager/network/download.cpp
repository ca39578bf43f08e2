#include "manager/network/download.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <memory>
#include <openssl/evp.h>
#include <string>

#include "manager/base/command_error.hpp"
#include "manager/network/cancel.hpp"
#include "manager/network/http_setup.hpp"
#include "manager/text/hex.hpp"
#include "platform/platform.hpp"

namespace krl {
namespace {

constexpr long kConnectSeconds = 20;
// No limit on the whole transfer; a connection on which nothing moves for this long is
// given up, whether the answer or the body is awaited.
constexpr long kStallSeconds = 60;
constexpr long kMaxRedirects = 5;
constexpr const char* kTooLarge = "download failed (the file is far larger than the release says)";
// Bytes that arrived are reported within this time even when they fill no whole block, so
// that a slow line still moves the progress.
constexpr auto kReportInterval = std::chrono::milliseconds(250);

std::string too_large_text(std::uint64_t release_size, std::uint64_t ceiling) {
    if (ceiling >= download_size_limit(release_size)) return kTooLarge;
    return "download failed (the file is larger than " + std::to_string(ceiling >> 20) + " MiB)";
}

struct DigestDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

class Transfer {
public:
    Transfer(const Release& release, const std::filesystem::path& destination, const DownloadProgress& progress,
             std::uint64_t ceiling)
        : release_(release), destination_(destination), progress_(progress),
          block_(std::make_unique<unsigned char[]>(kDownloadBlockBytes)), digest_(EVP_MD_CTX_new()),
          limit_(std::min(download_size_limit(release.size), ceiling)),
          too_large_(too_large_text(release.size, ceiling)) {
        if (!digest_ || EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr) != 1)
            throw CommandError("cannot start the checksum");
    }

    // Each response (a redirect starts a new one) has its own headers; only the last
    // response's Content-Length counts.
    void header_line(std::string_view line) {
        if (line.substr(0, 5) == "HTTP/") {
            content_length_.reset();
            return;
        }
        constexpr std::string_view name = "content-length:";
        if (line.size() < name.size()) return;
        for (std::size_t i = 0; i < name.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return;
        std::string_view value = line.substr(name.size());
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                                  value.back() == '\t'))
            value.remove_suffix(1);
        content_length_ = read_content_length(value);
    }

    // Takes what the client received, in whatever pieces it comes, and passes it on in
    // whole blocks. Returns false to stop the transfer.
    bool receive(const char* data, std::size_t size) {
        if (!started_ && !start()) return false;
        if (size > limit_ - received_) {
            own_failure_ = too_large_;
            return false;
        }
        received_ += size;
        while (size > 0) {
            if (fill_ == 0 && size >= kDownloadBlockBytes) {
                // A whole block at hand: no need to copy it first.
                if (!take_block(reinterpret_cast<const unsigned char*>(data), kDownloadBlockBytes)) return false;
                data += kDownloadBlockBytes;
                size -= kDownloadBlockBytes;
                continue;
            }
            const std::size_t n = std::min(size, kDownloadBlockBytes - fill_);
            std::copy_n(data, n, block_.get() + fill_);
            fill_ += n;
            data += n;
            size -= n;
            if (fill_ == kDownloadBlockBytes) {
                fill_ = 0;
                if (!take_block(block_.get(), kDownloadBlockBytes)) return false;
            }
        }
        return report_if_due();
    }

    // Bytes held back for longer than the report interval are written and reported as a
    // short block. Returns false to stop the transfer.
    bool report_if_due() {
        if (fill_ == 0 || std::chrono::steady_clock::now() - last_report_ < kReportInterval) return true;
        const std::size_t n = fill_;
        fill_ = 0;
        return take_block(block_.get(), n);
    }

    // After the body has ended: the last partial block, and the file of an empty body.
    void finish() {
        if (!started_ && !start()) fail_now();
        if (fill_ > 0) {
            const std::size_t n = fill_;
            fill_ = 0;
            if (!take_block(block_.get(), n)) fail_now();
        }
        if (auto error = file_.close()) throw CommandError(platform::os_error_text(error));
    }

    std::string digest_hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(digest_.get(), digest, &length) != 1) throw CommandError("cannot finish the checksum");
        return encode_hex(std::span<const std::uint8_t>(digest, length));
    }

    // A failure of our own side that stopped the transfer, thrown as it is.
    void fail_now() {
        if (progress_error_) std::rethrow_exception(progress_error_);
        if (own_failure_) throw CommandError(*own_failure_);
    }
    bool has_own_failure() const { return own_failure_ || progress_error_; }
    bool body_started() const { return started_; }

    // A cancelled download leaves no file behind.
    void discard() {
        (void)file_.close();
        if (started_) platform::remove_tree(destination_);
    }

private:
    bool start() {
        started_ = true;
        total_ = content_length_.value_or(release_.size);
        if (content_length_ && *content_length_ > limit_) {  // refused before a byte is written
            own_failure_ = too_large_;
            return false;
        }
        if (auto error = file_.open(destination_)) {
            own_failure_ = platform::os_error_text(error);
            return false;
        }
        return true;
    }

    bool take_block(const unsigned char* data, std::size_t size) {
        if (EVP_DigestUpdate(digest_.get(), data, size) != 1) {
            own_failure_ = "cannot compute the checksum";
            return false;
        }
        if (auto error = file_.write(data, size)) {
            own_failure_ = platform::os_error_text(error);
            return false;
        }
        done_ += size;
        last_report_ = std::chrono::steady_clock::now();
        if (progress_) {
            try {
                progress_(done_, total_);
            } catch (...) {
                progress_error_ = std::current_exception();
                return false;
            }
        }
        return true;
    }

    const Release& release_;
    const std::filesystem::path& destination_;
    const DownloadProgress& progress_;
    std::unique_ptr<unsigned char[]> block_;
    std::size_t fill_ = 0;
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest_;
    platform::OutputFile file_;
    std::optional<std::uint64_t> content_length_;
    bool started_ = false;
    std::uint64_t done_ = 0;
    std::uint64_t total_ = 0;
    std::uint64_t limit_;
    std::string too_large_;
    std::uint64_t received_ = 0;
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

std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

std::uint64_t download_size_limit(std::uint64_t release_size) {
    constexpr std::uint64_t kSlack = std::uint64_t{64} << 20;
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
                      const DownloadProgress& progress, std::uint64_t ceiling) {
    Transfer transfer(release, destination, progress, ceiling);
    CurlHandle handle = new_curl_handle();
    CURL* h = handle.get();
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, release.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);  // a status of 400 or more ends it before any body
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kDownloadBlockBytes));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);

    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        if (cancel_requested()) {
            transfer.discard();
            throw CommandError(std::string(kCancelledText));
        }
        if (transfer.has_own_failure()) transfer.fail_now();
        std::string description = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
        if (transfer.body_started() && rc == CURLE_OPERATION_TIMEDOUT)
            description = "the server stopped answering: " + description;
        throw CommandError("download failed (" + description + ")");
    }
    transfer.finish();
    if (transfer.digest_hex() != lower_ascii(release.sha256))
        throw CommandError("the download is damaged (checksum): try again");
}

}  // namespace krl
