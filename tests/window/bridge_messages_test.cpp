// The toolkit-neutral half of the window: which addresses are the page's own, how a page
// address becomes a file path, the headers of every page file, and the JSON of the bridge's
// calls and answers. Built for both systems (and run under Wine for Windows), each
// with its own page origin.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "shell/bridge_messages.hpp"
#include "shell/page_address.hpp"
#include "shell/page_files.hpp"
#include "shell/shell_config.hpp"

namespace {

using namespace krl::shell;
using nlohmann::json;

// The expected addresses below are built from the same origin, scheme and host constants the shell
// uses, so one table of cases holds for each system's own origin.
const std::string kOrigin(kPageOrigin);
const std::string kScheme(kPageScheme);
const std::string kHost(kPageHost);

std::string upper(std::string text) {
    // std::toupper is undefined for negative values other than EOF, and a plain char may be
    // negative, hence the cast to unsigned char first.
    for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST(PageAddress, OnlyTheOwnOriginIsThePage) {
    struct Case {
        std::string uri;
        bool own;
    };
    // The host has to match as a whole, ending at the end of the text, a slash or a question mark.
    // A plain prefix test would accept the ".example.com", ":8080" and "@evil.example" rows, since
    // each of them begins with the page's scheme and host.
    const Case cases[] = {
        {kOrigin + "/index.html", true},
        {kOrigin, true},
        {kOrigin + "/", true},
        {kOrigin + "?x=1", true},
        {upper(kScheme) + "://" + upper(kHost) + "/index.html", true},  // letter case aside
        {kScheme + "://" + kHost + ".example.com/index.html", false},   // a longer host
        {kScheme + "://evil." + kHost + "/index.html", false},
        {kScheme + "://user@" + kHost + "/index.html", false},          // a user name
        {kScheme + "://" + kHost + ":8080/index.html", false},          // a port
        {kScheme + "://" + kHost + "@evil.example/index.html", false},
        {kScheme + "s://" + kHost + "/index.html", false},              // another scheme
        {"https://example.com/", false},
        {"about:blank", false},
        {"data:text/html,<p>", false},
        {"", false},
        {kHost + "/index.html", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_page_address(c.uri), c.own) << c.uri;
}

TEST(PageAddress, ThePathIsDecodedWithoutQueryOrFragment) {
    // An empty path stands for a refused address, which differs from "/", the answer for the bare
    // origin.
    struct Case {
        std::string uri;
        std::optional<std::string> path;
    };
    // Query and fragment are cut and the escapes decoded to raw bytes: "/thumbs/a%20b.jpg?v=2#top"
    // gives "/thumbs/a b.jpg", and "%D0%BF" gives the two UTF-8 bytes of one Cyrillic letter. An
    // escape with a missing or non-hex digit refuses the whole address instead of being passed
    // through.
    const Case cases[] = {
        {kOrigin + "/index.html", "/index.html"},
        {kOrigin, "/"},
        {kOrigin + "/thumbs/a%20b.jpg?v=2#top", "/thumbs/a b.jpg"},
        {kOrigin + "/%D0%BF.html", "/\xD0\xBF.html"},
        {kOrigin + "/%2e%2E/index.html", "/../index.html"},  // decoded; the lookup refuses it
        {kOrigin + "/a%2", std::nullopt},                     // a broken escape
        {kOrigin + "/a%zz", std::nullopt},
        {kOrigin + "/a%00b", std::nullopt},                   // no NUL in a path
        {"https://example.com/index.html", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(page_request_path(c.uri), c.path) << c.uri;
}

TEST(PageAddress, OnlyWebAndMailAddressesGoToTheBrowser) {
    struct Case {
        const char* uri;
        bool browser;
    };
    // The scheme is compared whole and without regard to case: "HTTP" passes, while "httpx" and
    // "x-http" show that neither a prefix nor a part of it is enough.
    const Case cases[] = {
        {"https://kavrel.audio/plugins", true},
        {"HTTP://example.com", true},
        {"mailto:support@kavrel.audio", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.com/", false},
        {"httpx://example.com/", false},
        {"x-http:foo", false},
        {"ht tp://example.com/", false},
        {"example.com", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_browser_address(c.uri), c.browser) << c.uri;
}

TEST(PageResponse, EveryFileCarriesItsTypeThePolicyAndNoSniffing) {
    const auto headers = page_response_headers("text/css; charset=utf-8");
    // The size is asserted because the lines below index the list; they also fix the order of the
    // headers.
    ASSERT_EQ(headers.size(), 3u);
    EXPECT_EQ(headers[0].name, "Content-Type");
    EXPECT_EQ(headers[0].value, "text/css; charset=utf-8");
    EXPECT_EQ(headers[1].name, "Content-Security-Policy");
    // Scripts have no directive of their own and fall under default-src, so inline script is
    // refused while inline styles and data: pictures are allowed.
    EXPECT_EQ(headers[1].value, "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:");
    EXPECT_EQ(headers[2].name, "X-Content-Type-Options");
    EXPECT_EQ(headers[2].value, "nosniff");
}

TEST(BridgeMessages, ACallIsReadOnlyWithItsThreeTexts) {
    // The arguments are JSON carried as text inside JSON. Reading the call removes one level of
    // escaping and leaves them as a string, still to be parsed.
    const auto call = read_bridge_call(R"({"id":"7","name":"install","args":"{\"id\":\"delay\"}"})");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->id, "7");
    EXPECT_EQ(call->name, "install");
    EXPECT_EQ(call->args, R"({"id":"delay"})");

    // Each message must give an empty result, not an exception, even when it is not JSON at all.
    for (const char* message : {
             R"({"id":"7","name":"install"})",               // no arguments
             R"({"id":"7","args":"{}"})",                    // no name
             R"({"name":"state","args":"{}"})",              // no id
             R"({"id":7,"name":"state","args":"{}"})",       // a number for the id
             R"({"id":"7","name":"state","args":{}})",       // arguments not as text
             R"(["7","state","{}"])",
             R"("state")",
             "not json",
             "",
         })
        EXPECT_FALSE(read_bridge_call(message)) << message;
}

TEST(BridgeMessages, ARefusalFindsTheCallItAnswers) {
    // The id is recovered from a call that cannot be read as a whole, so the refusal can still be
    // matched to it. Without a text id the result is an empty string: the number 12 is not
    // converted.
    EXPECT_EQ(bridge_call_id(R"({"id":"12","name":3})"), "12");
    EXPECT_EQ(bridge_call_id(R"({"id":12})"), "");
    EXPECT_EQ(bridge_call_id("[]"), "");
    EXPECT_EQ(bridge_call_id("{"), "");
}

TEST(BridgeMessages, AnswersAreJsonThePageReads) {
    // The answer is parsed back and compared as a value, so key order and spacing do not matter.
    // The result stays a string under "text", even when it is JSON itself.
    const json ok = json::parse(bridge_answer_json("3", true, R"({"signed_in":true})"));
    EXPECT_EQ(ok, json({{"id", "3"}, {"ok", true}, {"text", R"({"signed_in":true})"}}));

    const json failed = json::parse(bridge_answer_json("4", false, "sign in first \"now\"\n"));
    EXPECT_EQ(failed, json({{"id", "4"}, {"ok", false}, {"text", "sign in first \"now\"\n"}}));

    // Stray bytes from the system cannot break the message.
    const json stray = json::parse(bridge_answer_json("5", false, "bad \xff byte"));
    // The byte 0xFF cannot occur in UTF-8, and nlohmann's default dump throws on it. Here it
    // becomes U+FFFD, the bytes EF BF BD, and the text around it is kept.
    EXPECT_EQ(stray["text"], "bad \xEF\xBF\xBD byte");
}

}  // namespace
