// The page's files as stored inside the program, looked up the way the window serves them.
#pragma once
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "embed/embedded.hpp"

namespace krl::shell {

struct PageFile {
    std::string_view path;          // the stored file that answers
    std::string_view data;
    std::string_view content_type;  // e.g. "text/html; charset=utf-8"
};

class PageFiles {
public:
    explicit PageFiles(std::span<const embed::File> files) : files_(files) {}

    // Answers a request path ("/index.html", "thumbs/x.jpg", "/", already percent-decoded).
    // A path that names no stored file is answered by the first of: the path + ".html",
    // the path + "/index.html", "index.html". Nothing only when even "index.html" is missing.
    std::optional<PageFile> resolve(std::string_view request_path) const;

private:
    const embed::File* find(std::string_view path) const;
    std::span<const embed::File> files_;
};

struct ResponseHeader {
    std::string_view name;
    std::string_view value;
};

// The headers that go with every page file: its content type, the page's content policy
// (which applies to the page only as a header) and no type sniffing.
std::array<ResponseHeader, 3> page_response_headers(std::string_view content_type);

// The content type for a file name, by its extension; text types carry the UTF-8 charset.
std::string_view content_type_for(std::string_view path);

}  // namespace krl::shell
