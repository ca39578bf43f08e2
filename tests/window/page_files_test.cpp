// How the window answers a path from the page's stored files.
#include <gtest/gtest.h>

#include <array>

#include "shell/page_files.hpp"

namespace {

using krl::shell::PageFiles;

// Stored names have no leading slash, while the requests below mostly do. The last entry holds
// bytes that are not UTF-8, as a picture would.
const std::array<krl::embed::File, 5> kFiles = {{
    {"index.html", "<main>"},
    {"style.css", "body{}"},
    {"help.html", "<help>"},
    {"guide/index.html", "<guide>"},
    {"thumbs/delay.jpg", "\xff\xd8jpeg"},
}};

TEST(PageFiles, AnswersEachPathWithTheFileOrTheFallback) {
    const PageFiles files(kFiles);
    struct Case {
        const char* request;
        const char* answered_by;
    };
    // "/guide" matches no stored name, nor does "guide.html", so "guide/index.html" answers it. A
    // path that matches nothing gets the index page, not an error, and that includes one with
    // "..".
    const Case cases[] = {
        {"/index.html", "index.html"},
        {"/", "index.html"},
        {"", "index.html"},
        {"/style.css", "style.css"},
        {"/thumbs/delay.jpg", "thumbs/delay.jpg"},
        {"/help", "help.html"},            // path + ".html"
        {"/guide", "guide/index.html"},    // path + "/index.html"
        {"/guide/", "guide/index.html"},
        {"/thumbs/new-product.jpg", "index.html"},  // a picture added after the build
        {"/no/such/page", "index.html"},
        {"/../index.html", "index.html"},
        {"/STYLE.CSS", "index.html"},      // names are exact
    };
    for (const auto& c : cases) {
        auto file = files.resolve(c.request);
        // Stops the test before an empty result is dereferenced on the next line.
        ASSERT_TRUE(file.has_value()) << c.request;
        EXPECT_EQ(file->path, c.answered_by) << c.request;
    }
    auto style = files.resolve("/style.css");
    EXPECT_EQ(style->data, "body{}");
}

TEST(PageFiles, NothingWithoutAnIndex) {
    // The fallback is itself a stored file: without index.html an unknown path gives an empty
    // result, while exact names still resolve.
    const std::array<krl::embed::File, 1> only_style = {{{"style.css", "body{}"}}};
    EXPECT_FALSE(PageFiles(only_style).resolve("/missing.html").has_value());
    EXPECT_TRUE(PageFiles(only_style).resolve("/style.css").has_value());
}

TEST(PageFiles, ContentTypesFollowTheExtension) {
    // The type comes from the text after the last dot of the file name, in either letter case:
    // "a.b.JPG" is a JPEG. The dot in "folder.d/README" belongs to the folder, so that file gets
    // the general binary type, as an unlisted extension does.
    const std::pair<const char*, const char*> cases[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"style.css", "text/css; charset=utf-8"},
        {"app.js", "text/javascript; charset=utf-8"},
        {"shots/a.b.JPG", "image/jpeg"},
        {"thumbs/x.jpeg", "image/jpeg"},
        {"icon.png", "image/png"},
        {"logo.svg", "image/svg+xml"},
        {"data.json", "application/json"},
        {"folder.d/README", "application/octet-stream"},
        {"archive.zip", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(krl::shell::content_type_for(path), type) << path;
}

}  // namespace
