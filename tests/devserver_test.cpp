// The development server, run as a real process on 127.0.0.1 and spoken to over HTTP.
#include <archive.h>
#include <archive_entry.h>
#include <chrono>
#include <gtest/gtest.h>
#include <httplib.h>
#include <map>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <plist/plist.h>
#include <regex>
#include <set>
#include <ctime>
#include <future>

#include "commands/dispatcher.hpp"
#include "manager/account/session.hpp"
#include "manager/text/hex.hpp"
#include "manager/trust/release_signature.hpp"
#include "support/dev_server.hpp"
#include "support/test_support.hpp"

namespace {

using nlohmann::json;
using krl::test::DevServerProcess;
using krl::test::last_code;

// One text answers a missing, malformed or signed-out token alike, so the tests below share it.
const std::string kSessionEnded = "the session has ended: sign in again";

// One HTTP answer in the forms the tests compare. The body is a discarded JSON value when the
// bytes are not JSON, as with a zip, while raw keeps the bytes as received. The content length is
// the header's text, empty if there was none.
struct Answer {
    int status = 0;
    json body;
    std::string raw;
    std::string content_length;
};

// Opens a new client for each call, so no connection state passes from one request to the next.
// Any method other than GET is sent as a POST with a JSON content type, whatever the body holds.
// When no answer arrives it throws, so a failed connection cannot be taken for an HTTP status.
Answer request(const DevServerProcess& server, const std::string& method, const std::string& path,
               const std::string& body = {}, const std::string& authorization = {}) {
    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(60);
    httplib::Headers headers;
    // An empty text means no Authorization header at all, not a header with an empty value.
    if (!authorization.empty()) headers.emplace("Authorization", authorization);
    auto res = method == "GET" ? client.Get(path.c_str(), headers)
                               : client.Post(path.c_str(), headers, body, "application/json");
    if (!res) throw std::runtime_error("no answer to " + method + " " + path);
    // Parsing runs with exceptions off, because release files and malformed answers pass through
    // here too.
    Answer answer{res->status, json::parse(res->body, nullptr, false), res->body,
                  res->get_header_value("Content-Length")};
    return answer;
}

// An empty token leaves the header out. A nullptr body is sent as the JSON text null, which is how
// the tests call logout.
Answer post(const DevServerProcess& server, const std::string& path, const json& body, const std::string& token = {}) {
    return request(server, "POST", path, body.dump(), token.empty() ? "" : "Bearer " + token);
}

Answer get(const DevServerProcess& server, const std::string& path, const std::string& token = {}) {
    return request(server, "GET", path, {}, token.empty() ? "" : "Bearer " + token);
}

// Builds the object {"detail": {"message": ...}}. The tests compare it with the whole body, so an
// extra member in a refusal would fail them too.
json refusal(const std::string& message) { return {{"detail", {{"message", message}}}}; }

// SHA-256 gives 32 bytes, which become 64 hexadecimal digits, the form the catalogue's sha256
// members are compared in.
std::string sha256_of(const std::string& bytes) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return krl::encode_hex({digest, length});
}

// Every regular file of a zip by its path; folders map to "/".
std::map<std::string, std::string> zip_entries(const std::string& bytes) {
    std::map<std::string, std::string> entries;
    archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    // libarchive reads from the caller's bytes without copying them, so they must stay alive until
    // the reader is freed. The reader is also freed before the throw, since nothing else would
    // release it.
    if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
        archive_read_free(a);
        throw std::runtime_error("not a zip archive");
    }
    archive_entry* entry = nullptr;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
        // The entry belongs to the reader and is reused for the next header, so the path is copied
        // into a string at once.
        std::string path = archive_entry_pathname(entry);
        if (archive_entry_filetype(entry) == AE_IFDIR) {
            entries[path] = "/";
            continue;
        }
        std::string content;
        char block[8192];
        // Each read gives at most 8192 bytes and 0 at the end of the entry, so a file of 20000
        // bytes needs at least three rounds.
        for (la_ssize_t n; (n = archive_read_data(a, block, sizeof block)) > 0;) content.append(block, static_cast<size_t>(n));
        entries[path] = content;
    }
    archive_read_free(a);
    return entries;
}

// Returns the string under a key of the top dictionary. Problems come back as readable texts in
// angle brackets rather than as exceptions, so a failed comparison prints what was wrong.
std::string plist_text(const std::string& xml, const char* key) {
    plist_t root = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
    if (!root) return "<not a property list>";
    std::string value = "<missing>";
    // The item is owned by the root and must not be freed by itself. The text taken from it below
    // is a separate copy, which the caller has to free.
    plist_t item = plist_dict_get_item(root, key);
    if (item && plist_get_node_type(item) == PLIST_STRING) {
        char* text = nullptr;
        plist_get_string_val(item, &text);
        value = text ? text : "";
        free(text);
    }
    plist_free(root);
    return value;
}

// Goes through the whole sign-in: asks for a code, reads it from the codes file and trades it for
// a token. The server must have been started with --codes-file naming the same file. If the
// sign-in fails, the checks are recorded and an empty token comes back, so the caller's own checks
// go on to fail.
std::string session_token(const DevServerProcess& server, const std::filesystem::path& codes, const std::string& email) {
    EXPECT_EQ(post(server, "/v1/auth/start", {{"email", email}}).status, 200);
    auto signed_in = post(server, "/v1/auth/verify", {{"code", last_code(codes, email)}, {"email", email}});
    EXPECT_EQ(signed_in.status, 200) << signed_in.raw;
    return signed_in.body.value("token", "");
}

// Follows one code and one token through their whole lives: sent, guessed wrongly, used, used
// again, then signed out. The order matters, since each step relies on the state the one before
// left in the server.
TEST(DevServer, SignsInWithTheCodeAndOutWithTheToken) {
    krl::test::ScratchDir dir;
    DevServerProcess server({"--codes-file", (dir / "codes.txt").string()});

    auto sent = post(server, "/v1/auth/start", {{"email", "Someone@Example.COM"}});
    EXPECT_EQ(sent.status, 200);
    EXPECT_EQ(sent.body, json::object());
    // The address was sent in mixed case but is looked up in lower case, which shows that the
    // server stores it lowered.
    const std::string code = last_code(dir / "codes.txt", "someone@example.com");
    ASSERT_TRUE(std::regex_match(code, std::regex("[0-9]{6}"))) << code;
    // Masking with all leaves the nine read, write and execute bits, so the file must be 0600: its
    // owner reads and writes it, nobody else does either.
    EXPECT_EQ(std::filesystem::status(dir / "codes.txt").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The stand-in for the e-mail: the code also appears on the server's output.
    EXPECT_TRUE(server.wait_for_line({"someone@example.com", code}));

    // The code is random, so the wrong one is chosen to differ from it: 000000, or 000001 if the
    // code happens to be 000000.
    const std::string wrong = code == "000000" ? "000001" : "000000";
    auto refused = post(server, "/v1/auth/verify", {{"code", wrong}, {"email", "someone@example.com"}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, refusal("wrong code"));

    // The address may come back in another case; the answer gives it as the server holds it.
    auto signed_in = post(server, "/v1/auth/verify", {{"code", code}, {"email", "SOMEONE@example.com"}});
    // The wrong try above must not have used up the code, or this sign-in would fail.
    ASSERT_EQ(signed_in.status, 200) << signed_in.raw;
    EXPECT_EQ(signed_in.body["email"], "someone@example.com");
    const std::string token = signed_in.body.value("token", "");
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;

    // A code works once. After the sign-in the server answers as if none had been sent, not with
    // "wrong code".
    auto reused = post(server, "/v1/auth/verify", {{"code", code}, {"email", "someone@example.com"}});
    EXPECT_EQ(reused.status, 400);
    EXPECT_EQ(reused.body, refusal("no valid code: ask for a new one"));

    EXPECT_EQ(get(server, "/v1/products", token).status, 200);
    auto out = post(server, "/v1/auth/logout", nullptr, token);
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, json::object());
    auto after = get(server, "/v1/products", token);
    EXPECT_EQ(after.status, 401);
    EXPECT_EQ(after.body, refusal(kSessionEnded));
    // The token is already void, so a second logout is refused like any other request without a
    // session.
    EXPECT_EQ(post(server, "/v1/auth/logout", nullptr, token).status, 401);
}

TEST(DevServer, RefusesWhatIsNotAnAddress) {
    DevServerProcess server;
    struct Case {
        json body;
        bool accepted;
    };
    // The first two are the shortest form and one with dots and a plus sign. The others each break
    // one rule: an empty side, no dot in the domain, a second @, white space inside or at an end,
    // a domain that starts with a dot, a number in place of text, and no address at all.
    const Case cases[] = {
        {{{"email", "a@b.co"}}, true},
        {{{"email", "first.last+tag@mail.example.org"}}, true},
        {{{"email", ""}}, false},
        {{{"email", "plain"}}, false},
        {{{"email", "@example.com"}}, false},
        {{{"email", "someone@"}}, false},
        {{{"email", "someone@localhost"}}, false},
        {{{"email", "two@@example.com"}}, false},
        {{{"email", "a@b@example.com"}}, false},
        {{{"email", "some one@example.com"}}, false},
        {{{"email", " someone@example.com"}}, false},
        {{{"email", "someone@example.com\n"}}, false},
        {{{"email", "someone@.example"}}, false},
        {{{"email", 42}}, false},
        {json::object(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        auto answer = post(server, "/v1/auth/start", c.body);
        if (c.accepted) {
            EXPECT_EQ(answer.status, 200);
        } else {
            EXPECT_EQ(answer.status, 400);
            EXPECT_EQ(answer.body, refusal("not an e-mail address"));
        }
    }
    // Form data under a JSON content type fails before the address is looked at, so the message is
    // about the body and not the address.
    auto not_json = request(server, "POST", "/v1/auth/start", "email=a@b.co");
    EXPECT_EQ(not_json.status, 400);
    EXPECT_EQ(not_json.body["detail"]["message"], "the request body must be a JSON object");
}

TEST(DevServer, LimitsCodesPerAddressAndHour) {
    DevServerProcess server;
    // Five spellings of one address count together, so these use up the hour's allowance and the
    // next request is the sixth. Were case to matter, the count would be spread out and the sixth
    // would pass.
    for (const char* email : {"limit@example.com", "LIMIT@example.com", "Limit@Example.com", "limit@example.com",
                              "limit@EXAMPLE.com"}) {
        EXPECT_EQ(post(server, "/v1/auth/start", {{"email", email}}).status, 200) << email;
    }
    auto sixth = post(server, "/v1/auth/start", {{"email", "limit@example.com"}});
    EXPECT_EQ(sixth.status, 429);
    EXPECT_EQ(sixth.body, refusal("too many codes: try again in an hour"));
    // The limit is kept per address: another one still gets its code while the first is held back.
    EXPECT_EQ(post(server, "/v1/auth/start", {{"email", "other@example.com"}}).status, 200);
}

// Wrong tries are counted against the code that was sent. The fifth voids it, and a new code
// starts the count again.
TEST(DevServer, FiveWrongCodesVoidTheCode) {
    krl::test::ScratchDir dir;
    DevServerProcess server({"--codes-file", (dir / "codes.txt").string()});
    const std::string email = "tries@example.com";
    ASSERT_EQ(post(server, "/v1/auth/start", {{"email", email}}).status, 200);
    const std::string code = last_code(dir / "codes.txt", email);
    // Picked so that it cannot equal the real code, which would sign in and spoil the count.
    const std::string wrong = code == "123456" ? "654321" : "123456";
    // Four tries get the ordinary refusal. The limit shows on the fifth itself, not on the one
    // after it.
    for (int i = 1; i <= 4; ++i) {
        auto answer = post(server, "/v1/auth/verify", {{"code", wrong}, {"email", email}});
        EXPECT_EQ(answer.body, refusal("wrong code")) << "try " << i;
    }
    auto fifth = post(server, "/v1/auth/verify", {{"code", wrong}, {"email", email}});
    EXPECT_EQ(fifth.status, 429);
    EXPECT_EQ(fifth.body, refusal("too many wrong codes: ask for a new one"));
    // Void means void: not even the right code helps now.
    EXPECT_EQ(post(server, "/v1/auth/verify", {{"code", code}, {"email", email}}).body,
              refusal("too many wrong codes: ask for a new one"));

    // Asking again replaces the void code. The file now holds two codes for this address, and
    // last_code must give the newer one.
    ASSERT_EQ(post(server, "/v1/auth/start", {{"email", email}}).status, 200);
    auto fresh = post(server, "/v1/auth/verify", {{"code", last_code(dir / "codes.txt", email)}, {"email", email}});
    EXPECT_EQ(fresh.status, 200) << fresh.raw;
}

TEST(DevServer, CodesRunOut) {
    krl::test::ScratchDir dir;
    // Codes live for one second here, so the wait of 1200 ms below outlasts them with 200 ms to
    // spare.
    DevServerProcess server({"--codes-file", (dir / "codes.txt").string(), "--code-lifetime", "1"});
    // An address that was never sent a code gets the same answer as one whose code has run out, so
    // the two cannot be told apart from outside.
    auto never_sent = post(server, "/v1/auth/verify", {{"code", "123456"}, {"email", "nobody@example.com"}});
    EXPECT_EQ(never_sent.status, 400);
    EXPECT_EQ(never_sent.body, refusal("no valid code: ask for a new one"));

    ASSERT_EQ(post(server, "/v1/auth/start", {{"email", "late@example.com"}}).status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    auto late = post(server, "/v1/auth/verify", {{"code", last_code(dir / "codes.txt", "late@example.com")},
                                                 {"email", "late@example.com"}});
    EXPECT_EQ(late.status, 400);
    EXPECT_EQ(late.body, refusal("no valid code: ask for a new one"));
}

TEST(DevServer, CatalogueNeedsASession) {
    DevServerProcess server;
    // The empty text sends no header. The others are a bearer scheme without a token, an unknown
    // token, another scheme, and a scheme in lower case. They all get the same status and text.
    for (const std::string authorization : {"", "Bearer ", "Bearer not-a-token", "Basic c29tZW9uZQ==",
                                            "bearer 0000000000000000000000000000000000000000000000000000000000000000"}) {
        SCOPED_TRACE(authorization);
        auto answer = request(server, "GET", "/v1/products", {}, authorization);
        EXPECT_EQ(answer.status, 401);
        EXPECT_EQ(answer.body, refusal(kSessionEnded));
    }
}

TEST(DevServer, ListsTheCatalogueWithExactFiles) {
    krl::test::ScratchDir dir;
    DevServerProcess server({"--codes-file", (dir / "codes.txt").string()});
    const std::string token = session_token(server, dir / "codes.txt", "list@example.com");
    auto answer = get(server, "/v1/products", token);
    ASSERT_EQ(answer.status, 200);

    // The answer follows the sample catalogue: every product, one release per platform, in its order.
    auto sample = json::parse(krl::test::read_file(std::filesystem::path(KRL_SOURCE_DIR) / "devserver/catalogue.json"));
    const json& products = answer.body["products"];
    // Sizes must agree before the loop, which uses one index for both lists.
    ASSERT_EQ(products.size(), sample["products"].size());
    // Collects the addresses over the whole catalogue: insert reports false for one already seen,
    // so no two releases may share a file address.
    std::set<std::string> urls;
    for (size_t i = 0; i < products.size(); ++i) {
        const json& product = products[i];
        const json& listed = sample["products"][i];
        SCOPED_TRACE(listed["id"].get<std::string>());
        for (const char* member : {"id", "name", "description", "category"}) EXPECT_EQ(product[member], listed[member]);
        // The sample groups platforms under a release and the server lists them flat. A release
        // 1.0 for linux and windows is thus expected as the pairs (1.0, linux) and (1.0, windows),
        // in that order.
        std::vector<std::pair<std::string, std::string>> expected, served;
        for (const auto& release : listed["releases"])
            for (const auto& platform : release["platforms"]) expected.emplace_back(release["version"], platform);
        for (const auto& release : product["releases"]) {
            served.emplace_back(release["version"], release["platform"]);
            const std::string url = release["url"];
            EXPECT_TRUE(urls.insert(url).second) << url;
            // Searching backwards from position 0 can match only at the start, so this tests a
            // prefix. It must hold before the server's address is cut off below to get the path.
            ASSERT_EQ(url.rfind(server.url() + "/files/", 0), 0u) << url;

            // Fetched without a token, as the program downloads it.
            auto file = get(server, url.substr(server.url().size()));
            ASSERT_EQ(file.status, 200) << url;
            // Size and checksum are compared with the bytes actually received, so an entry that
            // does not describe its file exactly fails here.
            EXPECT_EQ(release["size"].get<std::uint64_t>(), file.raw.size());
            EXPECT_EQ(release["sha256"], sha256_of(file.raw));
            EXPECT_TRUE(release["notes"].is_string());
            EXPECT_TRUE(release["created"].is_number_integer());
        }
        EXPECT_EQ(served, expected);
    }
}

// Release files answer a single byte range, under the file's checksum as its tag, so that a
// broken download can be taken up again; a range on condition of another version gets the
// whole file.
TEST(DevServer, ReleaseFilesAnswerAByteRange) {
    krl::test::ScratchDir dir;
    DevServerProcess server({"--codes-file", (dir / "codes.txt").string()});
    auto products = get(server, "/v1/products", session_token(server, dir / "codes.txt", "range@example.com")).body;
    const json release = products["products"][0]["releases"][0];
    const std::string path = release["url"].get<std::string>().substr(server.url().size());
    const std::string whole = get(server, path).raw;
    // An entity tag includes its quotes, so the bare checksum from the list has to be wrapped
    // before it is compared or sent in If-Range.
    const std::string etag = "\"" + release["sha256"].get<std::string>() + "\"";
    const std::string size = std::to_string(whole.size());
    // The ranges below start at bytes 10 and 100, so the file must be longer than that for the
    // expected pieces to exist.
    ASSERT_GT(whole.size(), 200u);
    struct Case {
        const char* why;
        httplib::Headers headers;
        int status;
        std::string content_range;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"no range", {}, 200, "", whole},
        {"from a byte on", {{"Range", "bytes=100-"}}, 206, "bytes 100-" + std::to_string(whole.size() - 1) + "/" + size,
         whole.substr(100)},
        {"a span", {{"Range", "bytes=10-19"}}, 206, "bytes 10-19/" + size, whole.substr(10, 10)},
        {"the last bytes", {{"Range", "bytes=-5"}}, 206,
         "bytes " + std::to_string(whole.size() - 5) + "-" + std::to_string(whole.size() - 1) + "/" + size,
         whole.substr(whole.size() - 5)},
        {"on condition of this version", {{"Range", "bytes=100-"}, {"If-Range", etag}}, 206,
         "bytes 100-" + std::to_string(whole.size() - 1) + "/" + size, whole.substr(100)},
        {"on condition of another version", {{"Range", "bytes=100-"}, {"If-Range", "\"other\""}}, 200, "", whole},
        {"on condition of a date", {{"Range", "bytes=100-"}, {"If-Range", "Mon, 14 Dec 2026 10:00:00 GMT"}}, 200, "",
         whole},
        {"past the end", {{"Range", "bytes=" + size + "-"}}, 416, "bytes */" + size, ""},
    };
    httplib::Client client("127.0.0.1", server.port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto res = client.Get(path.c_str(), c.headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        // The tag goes with whole, partial and refused answers alike, so a client can always tell
        // which version it was talking to.
        EXPECT_EQ(res->get_header_value("ETag"), etag);
        EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range);
        // The text of a 416 is left open. Other answers must carry exactly the expected bytes and
        // a length to match.
        if (c.status != 416) {
            EXPECT_EQ(res->body, c.body);
            EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(c.body.size()));
        }
    }
}

// --rate paces release files (the window tests watch downloads run through it): a KiB at
// 1 KiB/s cannot come sooner than its last block's turn, three quarters of a second in,
// and comes whole.
TEST(DevServer, ReleaseFilesGoOutAtTheRateAsked) {
    krl::test::ScratchDir dir;
    DevServerProcess server({"--codes-file", (dir / "codes.txt").string(), "--rate", "1"});
    auto products = get(server, "/v1/products", session_token(server, dir / "codes.txt", "rate@example.com")).body;
    const json release = products["products"][0]["releases"][0];
    const std::string path = release["url"].get<std::string>().substr(server.url().size());
    // A shorter file would cut the range below 1024 bytes and make both the size and the time
    // expected below wrong.
    ASSERT_GE(release["size"].get<std::uint64_t>(), 1024u);
    httplib::Client client("127.0.0.1", server.port());
    // The steady clock is used because a change of the system time during the download must not
    // alter the measurement.
    const auto began = std::chrono::steady_clock::now();
    auto res = client.Get(path.c_str(), httplib::Headers{{"Range", "bytes=0-1023"}});
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 206);
    EXPECT_EQ(res->body.size(), 1024u);
    // The last block is due after 750 ms. The limit sits 50 ms below that to allow for timer
    // differences, yet far above what an unpaced answer takes.
    EXPECT_GE(took, std::chrono::milliseconds(700));
}

TEST(DevServer, ArchivesHoldTheBundle) {
    krl::test::ScratchDir dir;
    DevServerProcess server({"--codes-file", (dir / "codes.txt").string()});
    auto products = get(server, "/v1/products", session_token(server, dir / "codes.txt", "zip@example.com")).body;
    // The place of the plug-in's binary inside the bundle, with % standing for the product's id.
    // For prism-eq on linux it becomes Contents/x86_64-linux/prism-eq.so.
    const std::map<std::string, std::string> binaries = {
        {"linux", "Contents/x86_64-linux/%.so"}, {"windows", "Contents/x86_64-win/%.vst3"}, {"macos", "Contents/MacOS/%"}};
    for (const auto& product : products["products"]) {
        const std::string id = product["id"];
        for (const auto& release : product["releases"]) {
            const std::string version = release["version"], platform = release["platform"];
            SCOPED_TRACE(id + " " + version + " " + platform);
            const std::string url = release["url"];
            auto entries = zip_entries(get(server, url.substr(server.url().size())).raw);

            const std::string root = id + ".vst3/";
            // Everything must lie under one folder named after the product, so that unpacking puts
            // nothing beside the bundle.
            for (const auto& [path, content] : entries) EXPECT_EQ(path.rfind(root, 0), 0u) << path;
            // Looking up a path that is not in the archive gives an empty text, so a missing file
            // shows up in the checks that follow and not as an exception.
            const std::string plist = entries[root + "Contents/Info.plist"];
            EXPECT_EQ(plist_text(plist, "CFBundleShortVersionString"), version);
            EXPECT_EQ(plist_text(plist, "CFBundleName"), product["name"]);
            EXPECT_NE(plist_text(plist, "CFBundleIdentifier").find(id), std::string::npos);

            // An empty or malformed text parses to a discarded value, which is no object, so the
            // test stops before reading members from it.
            auto info = json::parse(entries[root + "Contents/Resources/moduleinfo.json"], nullptr, false);
            ASSERT_TRUE(info.is_object());
            EXPECT_EQ(info["Version"], version);
            EXPECT_EQ(info["Vendor"], "Kavrel Audio");
            EXPECT_EQ(info["Name"], product["name"]);

            // A platform missing from the table makes at() throw, so a new one in the catalogue
            // has to be added there first.
            std::string binary = binaries.at(platform);
            binary.replace(binary.find('%'), 1, id);
            EXPECT_GT(entries[root + binary].size(), 1000u);
        }
    }
}

// Checks each release of the manager itself: the listed checksum against the file, the signature
// against the development key, and, on linux, that the file runs as an installer.
TEST(DevServer, ManagerReleasesAreSignedWithTheDevelopmentKey) {
    krl::test::ScratchDir dir;
    const auto source = std::filesystem::path(KRL_SOURCE_DIR) / "devserver";
    auto dev_key = krl::update_key_from_text(krl::test::read_file(source / "dev-update-key.public"));
    ASSERT_TRUE(dev_key);
    DevServerProcess server;

    // No session needed for the manager's releases.
    auto answer = get(server, "/v1/app");
    ASSERT_EQ(answer.status, 200);
    auto sample = json::parse(krl::test::read_file(source / "catalogue.json"));
    std::set<std::string> platforms;
    size_t expected = 0;
    // The answer has one entry for each platform of a release, so the platforms are added up and
    // not the releases.
    for (const auto& release : sample["app"]) expected += release["platforms"].size();
    ASSERT_EQ(answer.body["releases"].size(), expected);
    for (const auto& release : answer.body["releases"]) {
        const std::string version = release["version"], platform = release["platform"], url = release["url"];
        SCOPED_TRACE(version + " " + platform);
        platforms.insert(platform);
        auto file = get(server, url.substr(server.url().size()));
        ASSERT_EQ(file.status, 200);
        EXPECT_EQ(release["sha256"], sha256_of(file.raw));
        EXPECT_EQ(release["size"].get<std::uint64_t>(), file.raw.size());
        const std::string sha = release["sha256"], signature = release["signature"];
        // The signed message is built from the label, version, platform and checksum, so a
        // signature made for one release does not fit another. Server and program must build it
        // the same way or no signature verifies.
        const std::string message = krl::update_message(krl::update_label(), version, platform, sha);
        EXPECT_TRUE(krl::verify_update(*dev_key, signature, message));
        // A build's own key is never the development key, so these never pass there.
        EXPECT_FALSE(krl::verify_update(krl::stored_update_key(), signature, message));

        if (platform == "linux") {
            // The stand-in installer runs, records its arguments and succeeds.
            auto script = dir / ("setup-" + version + ".sh");
            // Written to disk first and then marked executable, since it arrives as plain bytes
            // and is started as a program of its own.
            krl::test::write_file(script, file.raw);
            std::filesystem::permissions(script, std::filesystem::perms::owner_all);
            krl::test::EnvGuard env;
            env.set("KRL_FAKE_INSTALLER_LOG", (dir / "installer.log").string());
            auto run = krl::test::run_program({script.string(), "/P", "/UPDATE", "/R"});
            EXPECT_EQ(run.status, 0) << run.err;
            // The log holds one argument to a line in the order given, which shows that they reach
            // the installer unchanged.
            EXPECT_EQ(krl::test::read_file(dir / "installer.log"), "/P\n/UPDATE\n/R\n");
            // Without the variable there is nowhere to record to, and the installer must still
            // succeed.
            env.unset("KRL_FAKE_INSTALLER_LOG");
            EXPECT_EQ(krl::test::run_program({script.string(), "x"}).status, 0);
        }
    }
    // The loop would also pass with one platform alone, so this makes sure that both were really
    // seen.
    EXPECT_TRUE(platforms.count("windows") && platforms.count("linux"));
}

// Makes a new key pair for each run, hands the private half to the server as a hexadecimal line
// and verifies with the public half. The server can pass only by signing with the key from the
// file.
TEST(DevServer, SignsWithTheKeyItIsGiven) {
    krl::test::ScratchDir dir;
    auto pair = krl::generate_update_key_pair();
    krl::test::write_file(dir / "vendor.key", krl::encode_hex(pair.private_key) + "\n");
    DevServerProcess server({"--signing-key", (dir / "vendor.key").string()});
    auto releases = get(server, "/v1/app").body["releases"];
    // An empty list would skip the loop and pass without verifying a single signature.
    ASSERT_FALSE(releases.empty());
    for (const auto& release : releases) {
        const std::string version = release["version"], platform = release["platform"], sha = release["sha256"];
        EXPECT_TRUE(krl::verify_update(pair.public_key, release["signature"].get<std::string>(),
                                       krl::update_message(krl::update_label(), version, platform, sha)));
    }
}

TEST(DevServer, UnknownPathsAreNotFound) {
    DevServerProcess server;
    struct Case {
        const char* method;
        const char* path;
    };
    // Covers unknown paths, known paths under the wrong method, a version and a file ending that
    // are not served, and a path that climbs out of the files folder. A wrong method is answered
    // with 404 like the rest, not with 405.
    const Case cases[] = {
        {"GET", "/"},
        {"GET", "/v1/nothing"},
        {"GET", "/v1/auth/start"},
        {"POST", "/v1/products"},
        {"GET", "/files/prism-eq/9.9.9/linux.zip"},
        {"GET", "/files/prism-eq/2.1.0/linux.tar"},
        {"GET", "/files/../catalogue.json"},
        {"GET", "/files/app/0.5.0/linux.zip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        // The body goes out with the POST alone; for GET, request ignores it.
        auto answer = request(server, c.method, c.path, "{}");
        EXPECT_EQ(answer.status, 404);
        EXPECT_EQ(answer.body, refusal("not found"));
    }
}

TEST(DevServer, ServesThisComputerAlone) {
    const auto program = krl::test::built_program("krl-devserver").string();
    // Even localhost and the IPv6 loopback are refused: the host must be the literal 127.0.0.1.
    // The program has to end with status 2 and must not report that it is listening.
    for (const char* host : {"0.0.0.0", "localhost", "::1", "192.168.1.1"}) {
        // Port 0 lets the system choose a free port, so a port already in use cannot be the reason
        // for the failure.
        auto run = krl::test::run_program({program, "--port", "0", "--host", host});
        EXPECT_EQ(run.status, 2) << host;
        EXPECT_NE(run.err.find("only 127.0.0.1 is served"), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find("listening"), std::string::npos);
    }
}

TEST(DevServer, RefusesABrokenCatalogue) {
    krl::test::ScratchDir dir;
    const auto program = krl::test::built_program("krl-devserver").string();
    struct Case {
        const char* catalogue;
        const char* error;
    };
    // Ids and versions become parts of a file's address, so a slash or a climbing path is refused.
    // So is what would give two files one address: a repeated id, or the same version and platform
    // twice. The id app is kept for the manager's own files under /files/app/.
    const Case cases[] = {
        {"{", "is not valid JSON"},
        {R"({"products":[{"id":"../x","releases":[]}]})", "cannot go into an address"},
        {R"({"products":[{"id":"a","releases":[{"version":"1/2","platforms":["linux"]}]}]})", "cannot go into an address"},
        {R"({"products":[{"id":"a"},{"id":"a"}]})", "the id is used twice"},
        {R"({"products":[{"id":"a","releases":[{"version":"1","platforms":["linux"]},{"version":"1","platforms":["linux"]}]}]})",
         "two releases would be served"},
        {R"({"products":[{"id":"app"}]})", "taken by the manager"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.catalogue);
        // The same file is overwritten for each case, and the server reads it anew because every
        // case starts its own process.
        krl::test::write_file(dir / "catalogue.json", c.catalogue);
        auto run = krl::test::run_program({program, "--port", "0", "--catalogue", (dir / "catalogue.json").string()});
        // A broken catalogue ends the program at startup with status 2, before any request could
        // be answered from it.
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    }
}

// Runs two servers one after the other on the same data folder. The second has never seen the
// sign-in, so it can know the token only through what the first one stored.
TEST(DevServer, SessionsOutliveARestartWithADataFolder) {
    krl::test::ScratchDir dir;
    const std::vector<std::string> options = {"--codes-file", (dir / "codes.txt").string(), "--data",
                                              (dir / "data").string()};
    // Declared outside the block because it has to outlive the first server, which ends with the
    // block.
    std::string token;
    {
        DevServerProcess server(options);
        token = session_token(server, dir / "codes.txt", "stay@example.com");
        ASSERT_FALSE(token.empty());
    }
    // Read after the first server has gone, so this is what a restart would find.
    const std::string stored = krl::test::read_file(dir / "data" / "sessions.json");
    EXPECT_EQ(stored.find(token), std::string::npos) << "the token itself must not be stored";
    EXPECT_EQ(std::filesystem::status(dir / "data" / "sessions.json").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    DevServerProcess again(options);
    // The token still works here, although the file does not contain it as text.
    EXPECT_EQ(get(again, "/v1/products", token).status, 200);
    // Signing out must work on a restored session as well, and the token is refused from then on.
    EXPECT_EQ(post(again, "/v1/auth/logout", nullptr, token).status, 200);
    EXPECT_EQ(get(again, "/v1/products", token).status, 401);
}

TEST(DevServer, BigReleaseIsStreamedAndKept) {
    krl::test::ScratchDir dir;
    // Both servers get the same options: the folder holds the archive, and the size is part of its
    // file name.
    const std::vector<std::string> options = {"--codes-file", (dir / "codes.txt").string(), "--data",
                                              (dir / "data").string(), "--big-release-mb", "3"};
    std::string first_sha;
    {
        DevServerProcess server(options);
        auto products = get(server, "/v1/products", session_token(server, dir / "codes.txt", "big@example.com")).body;
        // Points into the products list, which must stay alive and unchanged while the pointer is
        // in use.
        const json* big = nullptr;
        for (const auto& product : products["products"])
            if (product["id"] == "big-test") big = &product;
        ASSERT_NE(big, nullptr);
        std::set<std::string> platforms;
        for (const auto& release : (*big)["releases"]) {
            platforms.insert(release["platform"].get<std::string>());
            const std::string url = release["url"];
            auto file = get(server, url.substr(server.url().size()));
            ASSERT_EQ(file.status, 200);
            // The length must be announced for a large file too, so that a download can show its
            // progress against a known total.
            EXPECT_EQ(file.content_length, std::to_string(file.raw.size()));
            EXPECT_EQ(release["size"].get<std::uint64_t>(), file.raw.size());
            // With 3 asked for, the archive has at least 3145728 bytes. The rest of the bundle and
            // the zip's own records may add less than 256 KiB, so it stays below 3407872.
            EXPECT_GE(file.raw.size(), 3u * 1024 * 1024);
            EXPECT_LT(file.raw.size(), 3u * 1024 * 1024 + 256 * 1024);
            EXPECT_EQ(release["sha256"], sha256_of(file.raw));
            EXPECT_TRUE(zip_entries(file.raw).count("big-test.vst3/Contents/Info.plist"));
            // Ends up with the checksum of the last release, while the check after the restart
            // reads the first. That fits because the platforms are expected to share one archive.
            first_sha = release["sha256"];
        }
        EXPECT_EQ(platforms, (std::set<std::string>{"linux", "windows"}));
    }
    // The archive stays in the data folder and is served again after a restart.
    auto written = std::filesystem::last_write_time(dir / "data" / "big-test-3mb.zip");
    DevServerProcess again(options);
    // An unchanged write time shows that the restarted server took the existing archive and did
    // not build it again.
    EXPECT_EQ(std::filesystem::last_write_time(dir / "data" / "big-test-3mb.zip"), written);
    auto app = get(again, "/v1/products", session_token(again, dir / "codes.txt", "big2@example.com")).body;
    for (const auto& product : app["products"])
        if (product["id"] == "big-test") {
            EXPECT_EQ(product["releases"][0]["sha256"], first_sha);
        }
}

TEST(DevServer, StopsCleanlyAndRemovesItsTemporaryArchive) {
    krl::test::ScratchDir temp;
    krl::test::EnvGuard env;
    // Has to be set before the server starts, because a process receives its environment at
    // launch.
    env.set("TMPDIR", temp.path().string());
    // Without --data the big archive has no lasting place, so it goes into a folder under the
    // temporary directory.
    DevServerProcess server({"--big-release-mb", "1"});
    std::vector<std::filesystem::path> made;
    for (const auto& entry : std::filesystem::directory_iterator(temp.path())) made.push_back(entry.path());
    // The scratch folder starts out empty, so whatever is in it now was made by the server:
    // exactly one folder.
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].filename().string().rfind("krl-devserver-", 0), 0u);
    EXPECT_TRUE(std::filesystem::exists(made[0] / "big-test-1mb.zip"));

    // An orderly stop ends with status 0 and takes the folder with it. The path was noted
    // beforehand, so its absence can be checked.
    EXPECT_EQ(server.stop(), 0);
    EXPECT_FALSE(std::filesystem::exists(made[0]));
}

}  // namespace

namespace {

TEST(DevServer, AnswersAnUnchangedCatalogueWith304AndCompressesTheList) {
    krl::test::ScratchDir dir;
    DevServerProcess server({"--codes-file", (dir / "codes.txt").string()});
    const std::string token = session_token(server, dir / "codes.txt", "etag@example.com");
    httplib::Client client("127.0.0.1", server.port());
    // Otherwise the client would unpack the body itself; here it is left as the server sent it.
    client.set_decompress(false);
    const auto first = client.Get("/v1/products", {{"Authorization", "Bearer " + token}, {"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200);
    const std::string etag = first->get_header_value("ETag");
    // That is 32 characters between two quotes.
    EXPECT_EQ(etag.size(), 34u) << etag;
    EXPECT_EQ(first->get_header_value("Content-Encoding"), "gzip");

    struct Case {
        std::string if_none_match;
        int status;
    };
    // The tag matches alone, within a list, with the weak prefix W/ and through the star, which
    // stands for any version. A different tag does not match, nor does the right one without its
    // opening quote, so those get the full list again.
    const Case cases[] = {{etag, 304}, {"\"other\", " + etag, 304}, {"W/" + etag, 304}, {"*", 304},
                          {"\"other\"", 200}, {etag.substr(1), 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.if_none_match);
        const auto again = client.Get("/v1/products", {{"Authorization", "Bearer " + token}, {"If-None-Match", c.if_none_match}});
        ASSERT_TRUE(again);
        EXPECT_EQ(again->status, c.status);
        // The tag comes with the 304 as well as the 200, and stays the same while the catalogue
        // does.
        EXPECT_EQ(again->get_header_value("ETag"), etag);
        if (c.status == 304) EXPECT_TRUE(again->body.empty());
    }
    // The validator does not let anyone past the sign-in.
    const auto stranger = client.Get("/v1/products", {{"If-None-Match", etag}});
    ASSERT_TRUE(stranger);
    EXPECT_EQ(stranger->status, 401);
}

// The list turned away as told (--busy, --retry-after, --busy-count), seen through the page's
// commands: products fails with the server's text, check_wait then gives the wait the server
// asked for (seconds or a date), and the first good answer ends it.
TEST(DevServer, TurnsTheListAwayWithRetryAfterAndTheCommandsHeedIt) {
    struct Case {
        std::string status, retry_after;
        long long low, high;  // the wait check_wait gives, in seconds, after the refusal
    };
    char date[64];
    // The date is made once, before the first round, so the time that round takes already counts
    // against the hour.
    const std::time_t in_an_hour = std::time(nullptr) + 3600;
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&in_an_hour));
    // The lower limits allow for time passing between the refusal and the question: one second for
    // the plain 120, ten for the date, which also loses the time spent on server starts and
    // sign-ins. Without a Retry-After there is nothing to wait for, so both limits are 0.
    const Case cases[] = {{"503", "120", 119, 120}, {"429", date, 3590, 3600}, {"503", "", 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status + " " + c.retry_after);
        krl::test::ScratchDir dir;
        // Two refusals are used up in turn, by the direct request and by the first products
        // command. The third request for the list is the first to succeed. An added request in
        // between would shift this.
        std::vector<std::string> args = {"--codes-file", (dir / "codes.txt").string(), "--busy", c.status,
                                         "--busy-count", "2"};
        if (!c.retry_after.empty()) args.insert(args.end(), {"--retry-after", c.retry_after});
        DevServerProcess server(args);
        krl::test::EnvGuard env;
        // The commands run inside this test's process, so their server, session file, cache and
        // plug-in folders are set through the environment. This has to come before the session is
        // saved and the dispatcher is made.
        env.set("KRL_SERVER", server.url())
            .set("KRL_SESSION_FILE", (dir / "session.json").string())
            .set("XDG_CACHE_HOME", (dir / "cache").string())
            .set("KRL_VST3_ROOT", (dir / "vst3").string())
            .unset("KRL_VST3_DIR")
            .unset("KRL_AU_DIR");
        // Signing in is not turned away and does not use up the count, which applies to the list.
        const std::string token = session_token(server, dir / "codes.txt", "busy@example.com");
        // The server's own answer, header and all.
        const auto raw = httplib::Client("127.0.0.1", server.port()).Get("/v1/products", {{"Authorization", "Bearer " + token}});
        ASSERT_TRUE(raw);
        EXPECT_EQ(std::to_string(raw->status), c.status);
        // A missing header reads as an empty text, so the same line also checks that no
        // Retry-After is sent when none was asked for.
        EXPECT_EQ(raw->get_header_value("Retry-After"), c.retry_after);
        EXPECT_EQ(json::parse(raw->body), refusal("server error " + c.status));

        // The sign-in went over plain HTTP, past the commands, so its token is saved here for them
        // to find.
        krl::save_session({server.url(), "busy@example.com", token});
        krl::commands::Dispatcher commands([](const std::string&, const std::string&) {}, [] {});
        // Turns the dispatcher's callback into a plain return value: the callback fills the
        // promise and get() blocks until it has. Capturing the promise by reference works because
        // this function does not return before the answer is in. A command that never answered
        // would hold the test here.
        const auto call = [&commands](const std::string& name) {
            std::promise<std::pair<bool, std::string>> answer;
            commands.invoke(name, "{}", [&answer](bool ok, const std::string& text) { answer.set_value({ok, text}); });
            return answer.get_future().get();
        };
        EXPECT_EQ(call("products"), std::pair(false, "server error " + c.status));
        const auto wait = call("check_wait");
        ASSERT_TRUE(wait.first) << wait.second;
        // Read from the JSON object that check_wait answers with. at() throws if the member is
        // missing, so an answer of another shape cannot pass as a wait of 0.
        const long long seconds = json::parse(wait.second).at("seconds");
        EXPECT_GE(seconds, c.low);
        EXPECT_LE(seconds, c.high);
        // The count ran out: the list comes, and the wait is over.
        EXPECT_TRUE(call("products").first);
        // Compared as exact text, so the answer must hold the one member and nothing more.
        EXPECT_EQ(call("check_wait"), std::pair(true, std::string(R"({"seconds":0})")));
    }
}

}  // namespace
