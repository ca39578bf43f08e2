#include "manager/network/server_client.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "manager/base/command_error.hpp"
#include "manager/base/settings.hpp"
#include "manager/base/tunables.hpp"
#include "manager/network/download.hpp"
#include "manager/network/http_setup.hpp"
#include "manager/system/system_settings.hpp"
#include "manager/text/json_reading.hpp"

namespace krl {
namespace {

using tunables::kRequestLimit;
using tunables::kMaxRedirects;

struct Answer {
    BoundedBody body{{}, kMaxAnswerBytes};
    bool interim = false;       // the last status line was 1xx: more headers follow
    bool headers_done = false;  // a final answer's headers have all arrived
    std::string etag;           // the final answer's ETag header, as sent
    std::string retry_after;    // the final answer's Retry-After header, as sent
};

// The value of a header line when it is `name` (lower case, any case in the line).
std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return std::nullopt;
    std::string_view value = line.substr(name.size() + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    return value;
}

// Notes when a final answer's headers are complete: a failure before that is a failure to
// reach the server, one after it is a server that stopped answering mid-body.
size_t note_header(char* data, size_t size, size_t count, void* user) {
    auto* answer = static_cast<Answer*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        const auto space = line.find(' ');
        answer->interim = space != std::string_view::npos && space + 1 < line.size() && line[space + 1] == '1';
        answer->etag.clear();  // a redirect's or an interim answer's is not the final one's
        answer->retry_after.clear();
    } else if (auto etag = header_value(line, "etag")) {
        // A validator is an opaque token of printable characters; anything else is not sent back.
        if (etag->size() <= 256 && std::all_of(etag->begin(), etag->end(), [](char c) { return c > ' ' && c < 127; }))
            answer->etag = std::string(*etag);
    } else if (auto retry_after = header_value(line, "retry-after")) {
        if (retry_after->size() <= 64) answer->retry_after = std::string(*retry_after);
    } else if ((line == "\r\n" || line == "\n") && !answer->interim) {
        answer->headers_done = true;
    } else if (line.size() > 15 && (line[0] == 'C' || line[0] == 'c') && line[14] == ':') {
        // The body's buffer is made once at the announced length (up to the limit) rather
        // than doubled as it grows.
        std::string name(line.substr(0, 14));
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == "content-length") {
            std::string_view value = line.substr(15);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
            if (auto length = read_content_length(value)) answer->body.bytes.reserve(std::min<std::uint64_t>(*length, answer->body.limit));
        }
    }
    return size * count;
}

[[noreturn]] void unreachable(const std::string& description) {
    throw CommandError("cannot reach the licence server (" + description + ")");
}

std::string describe(CURLcode rc, const char* error_buffer) {
    return error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
}

}  // namespace

std::string request_address(std::string_view server, std::string_view path) {
    while (!server.empty() && server.back() == '/') server.remove_suffix(1);
    std::string address(server);
    address += path;
    return address;
}

std::optional<std::chrono::seconds> read_retry_after(std::string_view value, std::time_t now) {
    if (value.empty() || value.size() > 64) return std::nullopt;
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Digits beyond the cap's length are past it, whatever they say.
        if (value.size() > 9) return kMaxRetryAfter;
        return std::min(std::chrono::seconds(std::stol(std::string(value))), kMaxRetryAfter);
    }
    // libcurl reads the three date forms HTTP allows (and a few more); a date needs a year.
    const std::string text(value);
    if (!std::any_of(text.begin(), text.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }))
        return std::nullopt;
    const std::time_t date = curl_getdate(text.c_str(), nullptr);
    if (date == -1) return std::nullopt;
    if (date <= now) return std::chrono::seconds(0);
    return std::min(std::chrono::seconds(date - now), kMaxRetryAfter);
}

std::string json_read_failure_text(const std::exception& error) {
    return std::string("Failed to read JSON: ") + error.what();
}

nlohmann::json server_request(std::string_view method, std::string_view path,
                              const std::optional<std::string>& token,
                              const std::optional<nlohmann::json>& body) {
    const std::string text = server_request_text(method, path, token, body);
    try {
        return parse_json_marking_repeats(text);
    } catch (const nlohmann::json::exception& e) {
        throw CommandError(json_read_failure_text(e));
    }
}

std::string server_request_text(std::string_view method, std::string_view path,
                                const std::optional<std::string>& token,
                                const std::optional<nlohmann::json>& body, Revalidation* revalidation) {
    const auto deadline = std::chrono::steady_clock::now() + kRequestLimit;
    std::string address = request_address(server_url(), path);
    std::string current_method(method);
    const std::string body_text = body ? body->dump() : std::string();
    bool with_body = body.has_value();
    // Redirects are followed here rather than by the client, so that the token goes to
    // the address the program chose and to no other.
    bool with_token = token.has_value();

    for (int redirects = 0;; ++redirects) {
        CurlHandle handle = new_curl_handle();
        CURL* h = handle.get();
        char error_buffer[CURL_ERROR_SIZE] = {};
        Answer answer;

        CurlHeaders headers;
        auto add_header = [&headers](const std::string& line) {
            headers.reset(curl_slist_append(headers.release(), line.c_str()));
        };
        if (with_token) add_header("Authorization: Bearer " + *token);
        if (revalidation && !revalidation->held_etag.empty() && current_method == "GET")
            add_header("If-None-Match: " + revalidation->held_etag);
        if (with_body) add_header("Content-Type: application/json");
        else if (current_method == "POST") add_header("Content-Type:");  // no body, no type

        curl_easy_setopt(h, CURLOPT_URL, address.c_str());
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_bounded);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, note_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &answer);
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // every encoding this libcurl decodes
        if (current_method == "POST") {
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(with_body ? body_text.size() : 0));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, with_body ? body_text.c_str() : "");
        } else if (current_method == "GET") {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        } else {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, current_method.c_str());
        }

        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) unreachable("the 30-second limit passed");
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));

        const CURLcode rc = curl_easy_perform(h);
        throw_if_cancelled(rc);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

        // No complete answer: nothing at all, or a status line whose headers trickled past
        // the time limit or never ended.
        if (rc != CURLE_OK && !answer.headers_done) unreachable(describe(rc, error_buffer));

        if (status >= 300 && status < 400) {
            char* location = nullptr;
            curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
            if (location && *location) {
                if (redirects + 1 > kMaxRedirects) unreachable("too many redirects (more than 5)");
                address = location;
                with_token = false;
                if (status == 303 || ((status == 301 || status == 302) && current_method == "POST")) {
                    current_method = "GET";
                    with_body = false;
                }
                continue;
            }
        }

        if (status == 304 && revalidation && !revalidation->held_etag.empty()) {
            revalidation->not_modified = true;
            revalidation->etag = answer.etag.empty() ? revalidation->held_etag : answer.etag;
            return {};
        }

        if (status >= 400) {
            // Only the message is read from the body, holding nothing else of it, whatever
            // its shape; a body that is not JSON (or broke off) gives the status.
            std::string text = "server error " + std::to_string(status);
            if (rc == CURLE_OK) {
                try {
                    if (auto message = read_text_at(answer.body.bytes, {"detail", "message"})) text = std::move(*message);
                } catch (const nlohmann::json::exception&) {
                }
            }
            if (with_token && status == 401) throw TokenRefused(text);
            if (status == 429 || status == 503)
                if (auto wait = read_retry_after(answer.retry_after, std::time(nullptr))) throw ServerBusy(text, *wait);
            throw CommandError(text);
        }

        if (answer.body.too_long) throw CommandError("the server's answer is too large (more than 32 MiB)");
        if (rc != CURLE_OK) unreachable("the server stopped answering: " + describe(rc, error_buffer));
        if (revalidation) {
            revalidation->not_modified = false;
            revalidation->etag = std::move(answer.etag);
        }
        return std::move(answer.body.bytes);
    }
}

}  // namespace krl
