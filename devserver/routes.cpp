#include "routes.hpp"

#include "bundle_archive.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <thread>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace krl::devserver {
namespace {

using nlohmann::json;

constexpr const char* kSessionEnded = "the session has ended: sign in again";

void answer(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// An answer that a client may keep: its validator is the digest of the body, and a request
// that names it in If-None-Match (or asks with "*") gets 304 with no body, as a vendor's
// server or its CDN answers an unchanged catalogue.
void answer_revalidated(const httplib::Request& req, httplib::Response& res, const json& body) {
    const std::string text = body.dump();
    const std::string etag = "\"" + sha256_hex(text).substr(0, 32) + "\"";
    res.set_header("ETag", etag);
    res.set_header("Cache-Control", "private, no-cache");
    const std::string held = req.get_header_value("If-None-Match");
    std::size_t start = 0;
    while (start < held.size()) {
        auto end = held.find(',', start);
        if (end == std::string::npos) end = held.size();
        std::string one = held.substr(start, end - start);
        one.erase(0, one.find_first_not_of(" \t"));
        one.erase(one.find_last_not_of(" \t") + 1);
        if (one.starts_with("W/")) one.erase(0, 2);  // a weak comparison, as GET allows
        if (one == etag || one == "*") {
            res.status = 304;
            return;
        }
        start = end + 1;
    }
    res.status = 200;
    res.set_content(text, "application/json");
}

void refuse(httplib::Response& res, int status, const std::string& message) {
    answer(res, status, {{"detail", {{"message", message}}}});
}

// The request body as a JSON object, or nothing after answering 400.
std::optional<json> body_object(const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        refuse(res, 400, "the request body must be a JSON object");
        return std::nullopt;
    }
    return body;
}

std::string text_or_empty(const json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The bearer token of the request, or the empty text.
std::string bearer_token(const httplib::Request& req) {
    const std::string header = req.get_header_value("Authorization");
    const std::string scheme = "Bearer ";
    return header.rfind(scheme, 0) == 0 ? header.substr(scheme.size()) : std::string();
}

// The account the request acts for, or nothing after answering 401.
std::optional<std::string> signed_in_account(const Accounts& accounts, const httplib::Request& req,
                                             httplib::Response& res) {
    auto account = accounts.account_of(bearer_token(req));
    if (!account) refuse(res, 401, kSessionEnded);
    return account;
}

// The part of a file a request asks for: all of it (200), the bytes from `first` on (206),
// or none that exists (416).
struct Slice {
    std::uint64_t first = 0;
    std::uint64_t length = 0;
    int status = 200;
};

// Reads the request's one byte range against a file of `size` bytes. Several ranges, and a
// range asked on condition of another version of the file (an If-Range that is not this
// file's tag), get the whole file, as HTTP lets a server do.
Slice slice_asked(const httplib::Request& req, const std::string& etag, std::uint64_t size) {
    Slice whole{0, size, 200};
    if (req.ranges.size() != 1) return whole;
    if (req.has_header("If-Range") && req.get_header_value("If-Range") != etag) return whole;
    const auto [first, last] = req.ranges.front();  // -1 where the range leaves a number out
    if (first < 0) {                                  // "bytes=-K": the last K bytes
        const auto k = std::min<std::uint64_t>(static_cast<std::uint64_t>(last), size);
        if (k == 0) return {0, 0, 416};
        return {size - k, k, 206};
    }
    const auto from = static_cast<std::uint64_t>(first);
    if (from >= size) return {0, 0, 416};
    const std::uint64_t to = last < 0 ? size - 1 : std::min<std::uint64_t>(static_cast<std::uint64_t>(last), size - 1);
    return {from, to - from + 1, 206};
}

void send_file(const ReleaseFile& file, const std::string& path, const httplib::Request& req,
               httplib::Response& res, const FileServing& serving) {
    // The file's checksum names its version: it changes exactly when the bytes do.
    const std::string etag = file.sha256.empty() ? std::string() : "\"" + file.sha256 + "\"";
    const Slice slice = serving.ranges ? slice_asked(req, etag, file.size) : Slice{0, file.size, 200};
    // The range is answered here, so the server must not cut the answer again.
    const_cast<httplib::Request&>(req).ranges.clear();
    if (!etag.empty()) res.set_header("ETag", etag);
    if (serving.ranges) res.set_header("Accept-Ranges", "bytes");
    if (slice.status == 416) {
        res.set_header("Content-Range", "bytes */" + std::to_string(file.size));
        return refuse(res, 416, "the range is outside the file");
    }
    res.status = slice.status;
    if (slice.status == 206)
        res.set_header("Content-Range", "bytes " + std::to_string(slice.first) + "-" +
                                            std::to_string(slice.first + slice.length - 1) + "/" +
                                            std::to_string(file.size));
    if (slice.length == 0) {
        res.set_content(std::string(), file.content_type.c_str());
        return;
    }
    // Large files go out block by block from the disk; each request reads through its own descriptor.
    int fd = -1;
    if (!file.disk_file.empty()) {
        fd = ::open(file.disk_file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            refuse(res, 500, "cannot open the release file");
            return;
        }
    }
    const std::uint64_t cut = serving.cut_after;
    const std::uint64_t rate = serving.bytes_per_second;
    auto sent = std::make_shared<std::uint64_t>(0);
    const auto began = std::chrono::steady_clock::now();
    auto counted = serving.sent_bytes;
    ++*serving.file_requests;
    res.set_content_provider(
        static_cast<size_t>(slice.length), file.content_type,
        [&file, fd, slice, cut, rate, began, sent, counted](size_t offset, size_t length, httplib::DataSink& sink) {
            if (cut > 0 && offset >= cut) return false;  // hang up mid-body
            char block[65536];
            size_t n = std::min(length, sizeof block);
            if (cut > 0) n = static_cast<size_t>(std::min<std::uint64_t>(n, cut - offset));
            if (rate > 0) {
                // Small blocks (a twentieth of a second's worth), each sent when the rate
                // allows: the client sees a steady trickle rather than bursts.
                n = static_cast<size_t>(std::min<std::uint64_t>(n, std::max<std::uint64_t>(rate / 20, 256)));
                std::this_thread::sleep_until(began + std::chrono::microseconds(offset * 1000000 / rate));
            }
            const std::uint64_t at = slice.first + offset;
            if (fd < 0) {
                std::copy_n(file.bytes.data() + at, n, block);
            } else {
                ssize_t got = ::pread(fd, block, n, static_cast<off_t>(at));
                if (got <= 0) return false;
                n = static_cast<size_t>(got);
            }
            *counted += n;  // before the write, so a client that has the bytes finds them counted
            if (!sink.write(block, n)) return false;
            *sent += n;
            return true;
        },
        [fd, sent, slice, path, cut, say = serving.say](bool) {
            if (fd >= 0) ::close(fd);
            if (cut > 0 && say)
                say("krl-devserver: sent " + std::to_string(*sent) + " bytes of " + path + " from byte " +
                    std::to_string(slice.first) + (*sent == slice.length ? " (complete)" : " (cut)"));
        });
}

}  // namespace

void add_routes(httplib::Server& server, const Catalogue& catalogue, Accounts& accounts, CodeMailer mailer,
                std::string base_url, FileServing serving, BusyCatalogue busy) {
    server.Post("/v1/auth/start", [&accounts, mailer](const httplib::Request& req, httplib::Response& res) {
        auto body = body_object(req, res);
        if (!body) return;
        try {
            auto sent = accounts.send_code(text_or_empty(*body, "email"));
            mailer(sent.email, sent.code);
            answer(res, 200, json::object());
        } catch (const AuthError& e) {
            refuse(res, e.status, e.what());
        }
    });

    server.Post("/v1/auth/verify", [&accounts](const httplib::Request& req, httplib::Response& res) {
        auto body = body_object(req, res);
        if (!body) return;
        try {
            auto session = accounts.verify(text_or_empty(*body, "email"), text_or_empty(*body, "code"));
            answer(res, 200, {{"email", session.email}, {"token", session.token}});
        } catch (const AuthError& e) {
            refuse(res, e.status, e.what());
        }
    });

    server.Post("/v1/auth/logout", [&accounts](const httplib::Request& req, httplib::Response& res) {
        if (!accounts.end_session(bearer_token(req))) return refuse(res, 401, kSessionEnded);
        answer(res, 200, json::object());
    });

    auto turned_away = std::make_shared<std::atomic<std::uint64_t>>(0);
    server.Get("/v1/products", [&accounts, &catalogue, base_url, busy, turned_away](const httplib::Request& req,
                                                                                     httplib::Response& res) {
        if (!signed_in_account(accounts, req, res)) return;
        if (busy.status != 0 && (busy.count == 0 || turned_away->fetch_add(1) < busy.count)) {
            if (!busy.retry_after.empty()) res.set_header("Retry-After", busy.retry_after);
            return refuse(res, busy.status, "server error " + std::to_string(busy.status));
        }
        answer_revalidated(req, res, catalogue.products_answer(base_url));
    });

    server.Get("/v1/app", [&catalogue, base_url](const httplib::Request&, httplib::Response& res) {
        answer(res, 200, catalogue.app_answer(base_url));
    });

    server.Get("/files/.+", [&catalogue, serving](const httplib::Request& req, httplib::Response& res) {
        const ReleaseFile* file = catalogue.file(req.path);
        if (!file) return refuse(res, 404, "not found");
        send_file(*file, req.path, req, res, serving);
    });

    server.Get("/dev/sent", [serving](const httplib::Request&, httplib::Response& res) {
        answer(res, 200, {{"bytes", serving.sent_bytes->load()}, {"requests", serving.file_requests->load()}});
    });

    // Every other path and method: the same JSON shape as the other refusals.
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.status == 404) refuse(res, 404, "not found");
        else if (res.body.empty()) refuse(res, res.status, "server error " + std::to_string(res.status));
    });
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        refuse(res, 500, "the development server failed on this request");
    });
}

}  // namespace krl::devserver
