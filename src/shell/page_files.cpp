/*
 * Turns a decoded request path into a stored file with its content type, and builds the headers
 * that go with it. resolve tries a short list of candidate names through find, and the type is
 * worked out from the stored file that matched. Results are views that own no text, so the stored
 * files must outlive them.
 */
#include "shell/page_files.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "shell/shell_config.hpp"

namespace krl::shell {

namespace {

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
    return out;
}

}  // namespace

std::string_view content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes = {{
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"json", "application/json"},
        {"txt", "text/plain; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"png", "image/png"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"woff2", "font/woff2"},
        {"woff", "font/woff"},
    }};
    // The folder part goes first, so a dot in it is not taken for an extension: "v1.2/readme" has
    // none and gets the fallback type.
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        auto extension = lower_ascii(name.substr(dot + 1));
        for (const auto& [known, type] : kTypes)
            if (known == extension) return type;
    }
    return "application/octet-stream";
}

// An exact, case-sensitive match; the pointer refers into the span's own files.
const embed::File* PageFiles::find(std::string_view path) const {
    for (const auto& file : files_)
        if (file.path == path) return &file;
    return nullptr;
}

std::optional<PageFile> PageFiles::resolve(std::string_view request_path) const {
    std::string_view path = request_path;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string_view base = path;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);

    // For "/docs/" these are "docs/", "docs.html", "docs/index.html" and "index.html". For "/" the
    // first two are empty and get skipped.
    std::string candidates[] = {
        std::string(path),
        base.empty() ? std::string() : std::string(base) + ".html",
        base.empty() ? std::string("index.html") : std::string(base) + "/index.html",
        "index.html",
    };
    for (const auto& candidate : candidates) {
        if (candidate.empty()) continue;
        // The type follows the file found, not the request: a missing "x.png" answered by
        // "index.html" goes out as HTML. The path is taken from the file because the candidates
        // end with this call.
        if (const auto* file = find(candidate)) return PageFile{file->path, file->data, content_type_for(file->path)};
    }
    return std::nullopt;
}

// The content type is passed on as a view, so its text must live as long as the headers are used.
std::array<ResponseHeader, 3> page_response_headers(std::string_view content_type) {
    return {{{"Content-Type", content_type},
             {"Content-Security-Policy", kContentSecurityPolicy},
             {"X-Content-Type-Options", "nosniff"}}};
}

}  // namespace krl::shell
