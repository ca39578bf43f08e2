// The products command against a real server on loopback and real plug-in folders.
#include <atomic>
#include <gtest/gtest.h>

#include "manager/base/command_error.hpp"
#include "manager/catalogue/catalogue.hpp"
#include "manager/catalogue/catalogue_reader.hpp"
#include "manager/text/json_reading.hpp"
#include "manager/text/json_text.hpp"
#include "manager/update/app_release.hpp"
#include "platform/platform.hpp"
#include <random>
#include "manager/account/session.hpp"
#include "support/catalogue_records.hpp"
#include "support/installed_oracle.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using krl::test::write_file;

// This build's platform as the catalogue spells it ("windows", "linux"), and the same word
// with a capital, which the catalogue does not count as this platform.
const std::string kPlatform(krl::platform::platform_name());
// Subtracting 'a' and adding 'A' raises the first letter, so "linux" becomes "Linux". This holds
// only for a name that starts with a lower-case ASCII letter. The constant must stay below
// kPlatform, because constants in one source file are initialised in the order they are written.
const std::string kPlatformCapitalised = std::string(1, static_cast<char>(kPlatform[0] - 'a' + 'A')) + kPlatform.substr(1);

// Builds one release object with the five required members. The text in extra is pasted in raw
// before the closing brace, so it must start with a comma. Passing a member that is already there,
// such as size, deliberately makes a repeated member. The version also becomes the file name in
// the url.
std::string release_text(const std::string& version, const std::string& platform, const std::string& extra = "") {
    return R"({"version":")" + version + R"(","platform":")" + platform +
           R"(","url":"http://127.0.0.1:1/)" + version + R"(.zip","sha256":"AB","size":10)" + extra + "}";
}

// Writes only the module description, which is where the installed version is read from. No binary
// is needed, and no vendor is named, so the bundle still counts as ours.
void make_bundle(const fs::path& bundle, const std::string& version) {
    write_file(bundle / "Contents" / "Resources" / "moduleinfo.json", R"({"Version": ")" + version + R"("})");
}

// Gives each test its own folder, environment, loopback server and saved session. A test puts
// bundles in the folders, sets answer_ and then calls products, so the real client code runs from
// the session file to the final text.
class CatalogueTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The handler reads answer_ when a request arrives, so a test can change the answer
        // between calls without registering a new route.
        server_.server().Get("/v1/products", [this](const httplib::Request& req, httplib::Response& res) {
            ++requests_;
            // Only the token that SetUp saves is accepted. For any other, the message inside
            // "detail" is what the client is expected to report as its error.
            if (req.get_header_value("Authorization") != "Bearer tok-1") {
                res.status = 401;
                res.set_content(R"({"detail":{"message":"the session has ended: sign in again"}})", "application/json");
                return;
            }
            res.set_content(answer_, "application/json");
        });
        server_.start();
        // The last two variables are unset so that a setting in the developer's own environment
        // cannot redirect the search. The plug-in folders then follow from KRL_VST3_ROOT alone.
        env_.set("KRL_SERVER", server_.url())
            .set("KRL_SESSION_FILE", (dir_ / "session.json").string())
            .set("KRL_VST3_ROOT", (dir_ / "vst3").string())
            .unset("KRL_VST3_DIR")
            .unset("KRL_AU_DIR");
        // This must come after KRL_SESSION_FILE is set, or the session would not go into the
        // scratch folder. The email saved here comes back in the text of the products command.
        krl::save_session({server_.url(), "ann@example.com", "tok-1"});
    }

    static json products_value() { return json::parse(krl::products()); }

    // Gives the first product with the id, or a null value when there is none.
    json product_named(const json& result, const std::string& id) {
        for (const auto& p : result["products"])
            if (p["id"] == id) return p;
        return nullptr;
    }

    krl::test::ScratchDir dir_;
    krl::test::EnvGuard env_;
    krl::test::LoopbackServer server_;
    std::string answer_;
    // Counts rejected requests too. It is atomic because the server's thread increments it while
    // the test's thread reads it.
    std::atomic<int> requests_{0};
};

TEST_F(CatalogueTest, KeepsThisPlatformsReadableReleasesInServerOrder) {
    // Of the nine entries only 1.0.0 and 1.1.0 survive. 1.2.0 is for another platform, 0.9.0 and
    // 0.8.0 differ from the platform word by a capital and a trailing space, and 0.7.0 has no
    // sha256. 0.6.0 and 0.5.0 repeat the size that release_text already wrote, which is refused
    // even when both values are 10. The last entry is not an object.
    answer_ = R"({"products":[{"id":"vise","name":"Vise","category":"Dynamics","description":"Bus compressor",
        "releases":[)" + release_text("1.2.0", "macos") + "," + release_text("1.0.0", kPlatform, R"(,"downloads":9)") +
              "," + release_text("1.1.0", kPlatform, R"(,"notes":"n","created":5,"signature":"s")") + "," +
              release_text("0.9.0", kPlatformCapitalised) + "," + release_text("0.8.0", kPlatform + " ") + "," +
              R"({"version":"0.7.0","platform":")" + kPlatform + R"(","url":"u","size":1})" + "," +
              release_text("0.6.0", kPlatform, R"(,"size":-1)") + "," +
              release_text("0.5.0", kPlatform, R"(,"size":10)") + "," + R"("not a release")" + R"(]}]})";
    const auto result = products_value();
    // Stops the test here if the count is wrong, since the next line takes the first element.
    ASSERT_EQ(result["products"].size(), 1u);
    const auto& vise = result["products"][0];
    std::vector<std::string> versions;
    for (const auto& r : vise["history"]) versions.push_back(r["version"]);
    EXPECT_EQ(versions, (std::vector<std::string>{"1.0.0", "1.1.0"}));
    // The latest release is the first one kept, not the highest version: 1.0.0 stands before 1.1.0
    // in the server's list and wins.
    EXPECT_EQ(vise["latest"], vise["history"][0]);
    // The exact text shows that the unknown "downloads" member is dropped and that missing
    // optional members become 0 or an empty string.
    EXPECT_EQ(vise["history"][0].dump(),
              R"({"created":0,"notes":"","platform":")" + kPlatform + R"(","sha256":"AB","signature":"","size":10,)"
              R"("url":"http://127.0.0.1:1/1.0.0.zip","version":"1.0.0"})");
    EXPECT_EQ(vise["history"][1]["signature"], "s");
}

TEST_F(CatalogueTest, MalformedProductsShortenTheirRecords) {
    // No product is dropped for being malformed. "bare" takes its id as its name, "soon" has a
    // release only for another platform and so has no history, and "odd" has members of the wrong
    // type that fall back to their defaults. The number 7 still gives a record, with an empty id
    // and name.
    answer_ = R"({"products":[{"id":"bare"},{"id":"soon","name":"Soon","releases":[)" + release_text("1.0.0", "macos") +
              R"(]},{"id":"odd","releases":{"a":1},"name":5,"category":null},7]})";
    EXPECT_EQ(krl::products(),
              R"({"email":"ann@example.com","products":[)"
              R"({"category":"","description":"","history":[],"id":"bare","installed":{"au":null,"vst3":null},"latest":null,"name":"bare"},)"
              R"({"category":"","description":"","history":[],"id":"soon","installed":{"au":null,"vst3":null},"latest":null,"name":"Soon"},)"
              R"({"category":"","description":"","history":[],"id":"odd","installed":{"au":null,"vst3":null},"latest":null,"name":"odd"},)"
              R"({"category":"","description":"","history":[],"id":"","installed":{"au":null,"vst3":null},"latest":null,"name":""}]})");
    // An answer without an array of products, or one that is not an object at all, gives an empty
    // list and no error.
    for (const std::string answer : {R"({})", R"({"products":{}})", R"([1,2])"}) {
        answer_ = answer;
        EXPECT_EQ(krl::products(), R"({"email":"ann@example.com","products":[]})") << answer;
    }
    answer_ = R"({"products":[{"id":"rep","releases":[)" + release_text("2.0.0", kPlatform, R"(,"size":3)") + "," +
              release_text("1.0.0", kPlatform) + "]}]}";
    EXPECT_EQ(products_value()["products"][0]["latest"]["version"], "1.0.0");  // the repeated size made 2.0.0 unreadable
}

TEST_F(CatalogueTest, InstalledVersionsComeFromTheFolders) {
    answer_ = R"({"products":[{"id":"vise"},{"id":"tilt"},{"id":"ember"},{"id":"gate"},{"id":"none"}]})";
    const auto root = dir_ / "vst3";
    const auto folder = root / "Kavrel Audio";
    make_bundle(folder / "vise.vst3", "3.0.1");  // in both places: the folder wins
    make_bundle(root / "vise.vst3", "2.0.0");
    make_bundle(root / "tilt.vst3", "1.1.0");    // legacy only
    // With KRL_AU_DIR unset, the AU bundle is looked for in the same folder as the VST3 bundles,
    // so gate has an AU version and no VST3 version.
    make_bundle(folder / "gate.component", "1.4.2");
    const auto result = products_value();
    // The id, then the expected VST3 and AU versions. A null stands for a format that is not
    // installed, which is how the products text writes it.
    const std::vector<std::tuple<std::string, json, json>> expected = {
        {"vise", "3.0.1", nullptr}, {"tilt", "1.1.0", nullptr}, {"ember", nullptr, nullptr},
        {"gate", nullptr, "1.4.2"}, {"none", nullptr, nullptr},
    };
    for (const auto& [id, vst3, au] : expected) {
        const auto p = product_named(result, id);
        EXPECT_EQ(p["installed"]["vst3"], vst3) << id;
        EXPECT_EQ(p["installed"]["au"], au) << id;
    }
    // The folder is the same as before, but naming it outright stops the search of the root. Only
    // the root holds tilt, so its version goes from 1.1.0 to null.
    env_.set("KRL_VST3_DIR", folder.string());  // no legacy location any more
    EXPECT_EQ(product_named(products_value(), "tilt")["installed"]["vst3"], nullptr);
}

// The folders of the one-pass scan tests, links aside: bundles in the folder and the root,
// an empty bundle, a file, a nested bundle and a name that differs only in case.
void make_scan_folders(const fs::path& dir) {
    const auto root = dir / "vst3";
    const auto folder = root / "Kavrel Audio";
    make_bundle(folder / "vise.vst3", "3.0.1");
    make_bundle(root / "vise.vst3", "2.0.0");
    make_bundle(root / "tilt.vst3", "1.1.0");
    make_bundle(root / "ember.vst3", "2.1.5");
    make_bundle(folder / "gate.component", "1.4.2");
    // This copy has a version of its own, 1.5.0 against 1.4.2 in the VST3 folder, so the result
    // shows which folder was searched once KRL_AU_DIR is set.
    make_bundle(dir / "au" / "gate.component", "1.5.0");
    // A folder with a bundle's name but no module description: something is there, yet it has no
    // version to read.
    fs::create_directories(folder / "empty.vst3");
    write_file(folder / "file.vst3", "not a bundle");
    // The id "sub/deep" joins to exactly this path, although the bundle is not a direct entry of
    // the folder. A listing and a path lookup could easily disagree about it.
    make_bundle(folder / "sub" / "deep.vst3", "9.9");
    make_bundle(folder / "Vise.vst3", "0.1");  // another name where case matters
    // Another vendor's bundle in the shared root under a name of ours is not ours.
    write_file(root / "drift.vst3" / "Contents" / "Resources" / "moduleinfo.json",
               R"({"Vendor": "Someone Else", "Version": "4.0"})");
}

// Every id under every setting of the folders finds the same through the scan as through
// looking up each path.
void expect_scan_agrees_with_lookups(const fs::path& dir) {
    const auto folder = dir / "vst3" / "Kavrel Audio";
    // Beside the bundles made above, the list has ids that match nothing, an empty id that leaves
    // only the suffix as a name, and "VISE", whose answer depends on whether the file system minds
    // case. "linked" has an entry only in the test with links.
    const std::vector<std::string> ids = {"vise", "tilt", "linked", "ember", "gate", "empty", "file",
                                          "sub/deep", "none", "Vise", "VISE", "", "drift"};
    // The settings are the defaults, a separate AU folder, a VST3 folder named outright, and a
    // root that does not exist.
    const std::vector<std::map<std::string, std::string>> settings = {
        {}, {{"KRL_AU_DIR", (dir / "au").string()}}, {{"KRL_VST3_DIR", folder.string()}},
        {{"KRL_VST3_ROOT", (dir / "missing").string()}}};
    for (const auto& setting : settings) {
        // The guard lives for one turn of the loop, so its changes are undone before the next
        // setting and the settings do not add up.
        krl::test::EnvGuard env;
        for (const auto& [name, value] : setting) env.set(name, value);
        // The folders are worked out after the environment is set and are then shared by the scan
        // and the lookups, so both answer for the same places.
        const auto dirs = krl::plugin_dirs();
        const krl::InstalledScan scan(dirs);
        // Agreement alone would not show an error common to both sides, so the lookup itself is
        // checked: a bundle that names another vendor gives no version.
        EXPECT_EQ(krl::test::find_installed("drift", dirs)[krl::kVst3Format].all, std::nullopt);
        for (const auto& id : ids) {
            const auto expected = krl::test::find_installed(id, dirs);
            const auto found = scan.find(id);
            for (std::size_t f = 0; f < krl::kPluginFormatCount; ++f) {
                const std::string where = id + " " + std::string(krl::plugin_formats()[f].label) + " with " +
                                          std::to_string(setting.size()) + " settings";
                EXPECT_EQ(found.formats[f].all, expected.formats[f].all) << where;
                EXPECT_EQ(found.formats[f].account, expected.formats[f].account) << where;
            }
        }
    }
}

TEST_F(CatalogueTest, TheOnePassScanAgreesWithLookingUpEachPath) {
    make_scan_folders(dir_.path());
    expect_scan_agrees_with_lookups(dir_.path());
}

TEST_F(CatalogueTest, TheOnePassScanAgreesWithLookingUpEachPathAmongLinks) {
    // This runs before the links are made because it creates the folders they go into, the AU
    // folder among them.
    make_scan_folders(dir_.path());
    const auto root = dir_ / "vst3";
    // Links that lead nowhere, in the root, in the folder over a legacy bundle, and in the AU folder.
    KRL_REQUIRE_LINK(krl::test::make_folder_link(root / "linked.vst3", dir_ / "nowhere"));
    KRL_REQUIRE_LINK(krl::test::make_folder_link(root / "Kavrel Audio" / "ember.vst3", dir_ / "nowhere"));
    KRL_REQUIRE_LINK(krl::test::make_folder_link(dir_ / "au" / "tilt.component", dir_ / "nowhere"));
    expect_scan_agrees_with_lookups(dir_.path());
}

// Past a few hundred bundles the folder pass shares them among threads, and past a batch the
// products are written on a thread of their own while the reading goes on: every product
// still gets its own bundle's version, in the server's order, runs of one id included.
TEST_F(CatalogueTest, ALargeFolderAndALongListGiveEachProductItsOwnVersionInOrder) {
    const auto folder = dir_ / "vst3" / "Kavrel Audio";
    // There are 200 more products than bundle numbers, so p1500 to p1699 can never have a bundle.
    constexpr int kBundles = 1500, kProducts = 1700;
    for (int i = 0; i < kBundles; i += 1) {
        // Leaves out 3, 10, 17 and so on. This test comes first, so a number that meets both
        // conditions, such as 38, gets no folder at all. Either way the expected version is null.
        if (i % 7 == 3) continue;  // not installed
        if (i % 11 == 5) fs::create_directories(folder / ("p" + std::to_string(i) + ".vst3"));  // no version
        else make_bundle(folder / ("p" + std::to_string(i) + ".vst3"), "1." + std::to_string(i));
    }
    std::string answer = R"({"products":[)";
    std::vector<std::string> ids;
    for (int i = 0; i < kProducts; ++i) {
        // Now and then a run of three of one id, as a broken list may have.
        for (int n = 0; n < (i % 97 == 0 ? 3 : 1); ++n) {
            // The comma depends on ids and not on i, because the run for i = 0 already writes
            // three products.
            if (!ids.empty()) answer += ',';
            ids.push_back("p" + std::to_string(i));
            answer += R"({"id":")" + ids.back() + R"(","releases":[)" + release_text("2.0", kPlatform) + "]}";
        }
    }
    answer_ = answer + "]}";
    const auto result = products_value();
    // The size counts repeated ids, so products that share an id must not be merged. A wrong size
    // stops the test before the loop indexes by position.
    ASSERT_EQ(result["products"].size(), ids.size());
    for (std::size_t k = 0; k < ids.size(); ++k) {
        const auto& p = result["products"][k];
        const int i = std::stoi(ids[k].substr(1));
        // Repeats the rules used to make the folders: p4 expects "1.4", while p3 has no bundle, p5
        // has one without a version and p1500 is past the last bundle, so those three expect null.
        const json expected = i >= kBundles || i % 7 == 3 || i % 11 == 5 ? json(nullptr) : json("1." + std::to_string(i));
        ASSERT_EQ(p["id"], ids[k]) << k;
        EXPECT_EQ(p["installed"]["vst3"], expected) << ids[k];
        EXPECT_EQ(p["latest"], p["history"][0]) << ids[k];
    }
}

TEST_F(CatalogueTest, ADevelopmentLinkInTheFolderIsDevEvenOverAnOlderBundle) {
    answer_ = R"({"products":[{"id":"ember"}]})";
    const auto root = dir_ / "vst3";
    make_bundle(root / "ember.vst3", "2.1.5");  // legacy, but a development link stands in the folder
    // No bundle is written into this folder here, so it has to be created before a link can be
    // placed in it.
    fs::create_directories(root / "Kavrel Audio");
    // The link's target is never created. The link alone is enough for "dev", and it hides version
    // 2.1.5 in the root.
    KRL_REQUIRE_LINK(krl::test::make_folder_link(root / "Kavrel Audio" / "ember.vst3", dir_ / "ember-build"));
    EXPECT_EQ(product_named(products_value(), "ember")["installed"]["vst3"], "dev");
}

TEST_F(CatalogueTest, FailuresBeforeAndFromTheServer) {
    answer_ = R"({"products":[]})";
    krl::forget_session();
    try {
        krl::products();
        // Without this line the test would pass silently if the call returned normally.
        ADD_FAILURE() << "no error without a session";
    } catch (const krl::CommandError& e) {
        EXPECT_STREQ(e.what(), "sign in first");
    }
    // The missing session must be noticed before anything is sent, so the server has seen no
    // request.
    EXPECT_EQ(requests_, 0);
    // A session that exists but carries a token the handler does not know, so this failure comes
    // from the server's 401 answer.
    krl::save_session({server_.url(), "ann@example.com", "tok-old"});
    try {
        krl::products();
        ADD_FAILURE() << "no error for a rejected token";
    } catch (const krl::CommandError& e) {
        EXPECT_STREQ(e.what(), "the session has ended: sign in again");
    }
    // A rejected token also removes the saved session file, so the dead session is not kept for
    // later calls.
    EXPECT_FALSE(fs::exists(dir_ / "session.json"));
}

TEST_F(CatalogueTest, TwoCallsThroughKrlGiveTheSameBytes) {
    answer_ = R"({"products":[{"id":"vise","name":"Vise","releases":[)" + release_text("3.0.1", kPlatform) + "," +
              release_text("3.0.0", kPlatform) + R"(]},{"id":"tilt","name":"Tilt","releases":[]}]})";
    make_bundle(dir_ / "vst3" / "Kavrel Audio" / "vise.vst3", "3.0.0");
    // The local variable has the same name as the namespace. The later uses of krl::test still
    // compile because a name before :: is looked up only among namespaces, types and templates.
    const auto krl = krl::test::built_program("krl").string();
    // Runs the built program as a separate process, so nothing held in memory by the first run can
    // help the second give the same bytes.
    const auto first = krl::test::run_program({krl, "invoke", "products"});
    const auto second = krl::test::run_program({krl, "invoke", "products"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, second.out);
    // The first 77 characters end inside the word "history". They fix the member order and the
    // compact form, and show that nothing is printed before the JSON.
    EXPECT_EQ(first.out.substr(0, 77),
              R"({"email":"ann@example.com","products":[{"category":"","description":"","histo)");
    // The server offers 3.0.1 as its newest release, but the installed version comes from the
    // bundle in the folder.
    EXPECT_EQ(json::parse(first.out)["products"][0]["installed"]["vst3"], "3.0.0");
}

TEST(ProductsText, WritesWhatTheJsonLibraryWouldWrite) {
    // The string with a NUL is given its length of 8, since a plain literal would end at the NUL
    // and leave only "nul".
    const std::vector<std::string> texts = {
        "", "plain", "quote \" and \\ backslash", "line\nbreak\r\ttab\b\f", std::string("nul\0byte", 8),
        "\x01\x1f\x7f", "Привет «мир» €", "\xF0\x9F\x8E\xB9 keys", "/slash/ <tag> &amp;",
    };
    for (const auto& text : texts) {
        std::string out;
        krl::append_json_string(out, text);
        EXPECT_EQ(out, json(text).dump()) << text;
    }
    // Bytes that are not UTF-8 still give valid JSON.
    for (const std::string bad : {"a\xff", "\xc3", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc0\xaf"}) {
        // The library's own dump throws on such bytes, so there is no text to compare with. The
        // cases are a byte that UTF-8 never uses, a cut-off sequence, an encoded surrogate, a code
        // point above U+10FFFF and an overlong form.
        std::string out;
        krl::append_json_string(out, bad);
        EXPECT_NO_THROW(json::parse(out)) << out;
        // These three bytes are U+FFFD, the replacement character, so bad input must be visibly
        // replaced and not silently dropped.
        EXPECT_NE(out.find("\xEF\xBF\xBD"), std::string::npos) << out;
    }

    krl::Product full;
    full.id = "vise";
    full.name = "Vise \"2\"";
    full.description = "Bus\ncompressor";
    full.category = "Dynamics";
    full.installed = {"3.0.0", std::nullopt};
    for (int i = 0; i < 2; ++i) {
        krl::Release r;
        r.version = "3.0." + std::to_string(i);
        r.platform = "linux";
        r.url = "https://h/v.zip";
        r.sha256 = "AB";
        // The sizes are 18446744073709551615 and one less, and the created values start at the
        // lowest signed 64-bit number. Writing them by way of a double would lose the last digits.
        r.size = UINT64_MAX - static_cast<unsigned>(i);
        r.created = INT64_MIN + i;
        r.notes = "n\t" + std::to_string(i);
        r.signature = "s";
        full.history.push_back(r);
    }
    // A product with nearly everything at its default: the text must give an empty history and a
    // null latest, with "dev" as the AU version.
    krl::Product empty;
    empty.installed[krl::kAuFormat].all = "dev";
    const auto version_or_null = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
    // The library keeps an object's members sorted by name, so the order used here does not
    // matter. It does mean that products_text must write its members in alphabetical order to
    // match byte for byte.
    json expected = {{"email", "ann@example.com"}, {"products", json::array()}};
    for (const auto* p : {&full, &empty}) {
        json history = json::array();
        for (const auto& r : p->history) history.push_back(krl::release_to_json(r));
        expected["products"].push_back({{"category", p->category},
                                        {"description", p->description},
                                        {"history", history},
                                        {"id", p->id},
                                        {"installed",
                                         {{"au", version_or_null(p->installed[krl::kAuFormat].all)},
                                          {"vst3", version_or_null(p->installed[krl::kVst3Format].all)}}},
                                        {"latest", history.empty() ? json(nullptr) : history[0]},
                                        {"name", p->name}});
    }
    EXPECT_EQ(krl::products_text("ann@example.com", {full, empty}), expected.dump());
}

}  // namespace

namespace {

// Random answers built from the catalogue's own member names, with repeats, wrong types
// and nesting, so that the one-pass reader meets what servers could send.
class AnswerMaker {
public:
    // A fixed seed repeats the same answers on every run of one build, so a failure can be
    // reproduced. Another standard library may draw other answers, because the distributions are
    // not specified exactly.
    explicit AnswerMaker(unsigned seed) : random_(seed) {}

    std::string answer() { return value(0, Place::answer); }
    std::string product() { return value(0, Place::product); }

private:
    // Where in an answer the text being written stands. The place decides which member names are
    // drawn and what shape a value mostly has.
    enum class Place { answer, products, product, releases, release, any };

    // Gives a number from 0 to n - 1, so n must be at least 1. A test such as pick(12) == 0 is
    // true about one time in twelve.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

    std::string scalar() {
        // Holds numbers on both sides of the limits of the unsigned and signed 64-bit types, where
        // a reader has to decide between an integer and a double, and platform words that differ
        // only in case.
        static const std::vector<std::string> values = {
            "null", "true", "0", "-1", "7", "1.5", "1e3", "18446744073709551615", "18446744073709551616",
            "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
            R"("linux")", R"("windows")", R"("Linux")", R"("")", R"("1.0.0")", R"("a\"b\\c\n")", R"("Привет")"};
        return values[pick(static_cast<int>(values.size()))];
    }

    std::string key(Place inside) {
        // A name listed twice is drawn twice as often, which makes repeated "products" and
        // "releases" members more common.
        static const std::vector<std::string> answer = {"products", "products", "other", "email"};
        static const std::vector<std::string> product = {"id", "name", "description", "category",
                                                         "releases", "releases", "extra"};
        static const std::vector<std::string> release = {"version", "platform", "url", "sha256", "size",
                                                         "notes", "created", "signature", "downloads"};
        // An object in any other place borrows the product names, so a "releases" list can also
        // turn up where it has no meaning and must be ignored.
        const auto& names = inside == Place::answer ? answer : inside == Place::product ? product
                            : inside == Place::release ? release : product;
        return "\"" + names[pick(static_cast<int>(names.size()))] + "\"";
    }

    // A value for a place; mostly what belongs there, sometimes anything.
    std::string value(int depth, Place place) {
        // The depth limit guarantees that the recursion ends. In a place without a fixed shape,
        // two values in three are scalars, which keeps the texts short.
        if (depth > 5 || (place == Place::any && pick(3) != 0)) return scalar();
        // About one value in twelve has the wrong shape for its place, at the top level too, so a
        // whole answer may be a bare number.
        if (pick(12) == 0) return pick(2) ? scalar() : "[" + scalar() + "]";
        switch (place) {
        case Place::answer: return object(depth, Place::answer);
        case Place::products:
        case Place::releases: {
            std::string text = "[";
            const int n = pick(5);
            for (int i = 0; i < n; ++i) {
                if (i) text += ",";
                text += value(depth + 1, place == Place::products ? Place::product : Place::release);
            }
            return text + "]";
        }
        case Place::product:
        case Place::release: return object(depth, place);
        case Place::any: return pick(2) ? object(depth, Place::any) : "[" + value(depth + 1, Place::any) + "]";
        }
        return scalar();
    }

    // The member names of one object: for a release mostly each name once, all the required
    // ones among them; sometimes one left out or one repeated.
    std::vector<std::string> names(Place place) {
        std::vector<std::string> chosen;
        if (place == Place::release) {
            chosen = {"\"version\"", "\"platform\"", "\"url\"", "\"sha256\"", "\"size\""};
            for (const char* optional : {"\"notes\"", "\"created\"", "\"signature\"", "\"downloads\""})
                if (pick(2)) chosen.push_back(optional);
            // The name left out is drawn from the optional ones as well, so this does not always
            // make the release unreadable.
            if (pick(6) == 0) chosen.erase(chosen.begin() + pick(static_cast<int>(chosen.size())));
        } else if (place == Place::answer) {
            chosen = {"\"products\""};
            if (pick(4) == 0) chosen.push_back(key(place));
        } else {
            // The names are drawn independently, so repeats are already common here before the
            // deliberate one below.
            const int n = 1 + pick(5);
            for (int i = 0; i < n; ++i) chosen.push_back(key(place));
        }
        // The list is never empty at this point: a release keeps at least four names and the other
        // places have at least one. The shuffle then moves the copy, so a repeat need not follow
        // its original.
        if (pick(8) == 0) chosen.push_back(chosen[pick(static_cast<int>(chosen.size()))]);  // a repeat
        std::shuffle(chosen.begin(), chosen.end(), random_);
        return chosen;
    }

    std::string object(int depth, Place place) {
        std::string text = "{";
        bool first = true;
        for (const auto& name : names(place)) {
            if (!first) text += ",";
            first = false;
            // The name alone decides what the value should look like. Only the two list names lead
            // to a structured place, and everything else may hold anything.
            Place inner = Place::any;
            if (name == "\"products\"") inner = Place::products;
            if (name == "\"releases\"") inner = Place::releases;
            text += name + ":";
            // Five members in six get a value of the right type. Two platforms in three are
            // "linux", the platform the tests read for.
            if (place == Place::release && pick(6) != 0) {
                // Mostly well-typed members, so that many releases are readable.
                if (name == "\"size\"" || name == "\"created\"") text += std::to_string(pick(100000));
                else if (name == "\"platform\"") text += pick(3) ? R"("linux")" : R"("macos")";
                else text += "\"v" + std::to_string(pick(9)) + "\"";
            } else {
                text += value(depth + 1, inner);
            }
        }
        return text + "}";
    }

    // The one source of all choices, so adding or removing a single draw changes every text that
    // follows it.
    std::mt19937 random_;
};

TEST(CatalogueReader, ReadsEveryAnswerAsTheJsonValueReaderDoes) {
    AnswerMaker maker(20240611);
    int with_releases = 0;
    for (int i = 0; i < 3000; ++i) {
        const std::string text = maker.answer();
        // The slower route serves as the reference: the text is parsed into a value that remembers
        // repeated members, and the catalogue is read from that. The one-pass reader must give
        // equal products.
        const auto expected = krl::read_catalogue(krl::parse_json_marking_repeats(text), "linux");
        const auto read = krl::read_catalogue_text(text, "linux");
        ASSERT_EQ(read, expected) << text;
        for (const auto& p : read) with_releases += !p.history.empty();
    }
    EXPECT_GT(with_releases, 100) << with_releases;  // the answers did exercise the release rules
    // The failures are an empty text, an unclosed object, a broken array and extra text after a
    // complete value.
    for (const std::string bad : {"", "{", R"({"products":[}]})", "{} x"}) {
        EXPECT_THROW(krl::read_catalogue_text(bad, "linux"), nlohmann::json::parse_error) << bad;
    }
    // The number is well-formed JSON but too large for a double, so the error is of the
    // out_of_range type and not a parse error.
    EXPECT_THROW(krl::read_catalogue_text(R"({"products":[{"releases":[{"size":1e400}]}]})", "linux"),
                 nlohmann::json::out_of_range);
}

// Texts one byte away from good ones, and forms where JSON readers are known to differ: the
// catalogue reader accepts exactly what the value reader accepts, reads it the same, and
// fails as it fails, with the same type and words.
TEST(CatalogueReader, TakesAndRefusesWhatTheValueReaderDoes) {
    std::vector<std::string> texts = {
        "{} {}", "[1] [2]", "{}}", "\xEF\xBB\xBF{\"products\":[{\"id\":\"a\"}]}", " \t\r\n{}\n", "{}\f",
        R"({"products":[{"id":"\udc00"}]})", R"({"products":[{"id":"\ud800"}]})",
        R"({"products":[{"id":"\ud83d\ude00\u00e9\u0000"}]})", "{\"products\":[{\"id\":\"a\x01\"}]}",
        "{\"products\":[{\"id\":\"\xC3\"}]}", "{\"products\":[{\"id\":\"\xED\xA0\x80\"}]}",
        R"({"products":[{"id":"a\x"}]})", R"({"products":[1,]})", R"({"products":[1 2]})", R"({"products" [1]})",
        R"({"products":[{"id":"a",}]})", R"({"products":[tru]})", R"({"products":[nulls]})", "5", "\"text\"", "",
        R"({"products":[01]})", R"({"products":[-]})", R"({"products":[1.]})", R"({"products":[.5]})",
        R"({"products":[+1]})", R"({"products":[1e]})", R"({"products":[0x1]})", R"({"products":[-01]})",
        R"({"other":[1e400],"products":[]})", R"({"products":[],"x":-1e400})", R"({"products":[],"x":1e-400})",
    };
    // Releases whose numbers sit at the edges of the integer types.
    for (const char* number : {"-0", "0", "1E2", "1.5", "18446744073709551615", "18446744073709551616",
                               "9223372036854775807", "9223372036854775808", "-9223372036854775808",
                               "-9223372036854775809", "1e308", "1e309"}) {
        for (const char* member : {"size", "created"})
            texts.push_back(R"({"products":[{"id":"a","releases":[)" +
                            release_text("1.0", "linux", std::string(",\"") + member + "\":" + number) + "]}]}");
    }
    // Past the length read quickly: the one-pass parser alone.
    const std::string long_release = release_text("1.0", "linux", ",\"notes\":\"" + std::string(3u << 20, 'x') + "\"");
    texts.push_back(R"({"products":[{"id":"a","releases":[)" + long_release + "]}]}");
    // The same long text without its last brace, so a refusal is compared at this length as well.
    texts.push_back(R"({"products":[{"id":"a","releases":[)" + long_release + "]}]");
    AnswerMaker maker(20261215);
    // A generator separate from the maker's, so the choice of changes does not alter which answers
    // are made.
    std::mt19937 random(7);
    // The characters JSON is built from, and a few bytes that are invalid in or outside strings,
    // so that a change often lands close to valid text.
    const std::string bytes = "{}[],:\"\\ 0123456789-+.eEtrufalsn\x01\x80\xC3\xFF";
    for (int i = 0; i < 3000; ++i) {
        std::string text = maker.answer();
        // The shortest answer is a single digit, so the text is never empty and size() - 1 cannot
        // wrap round.
        const std::size_t at = std::uniform_int_distribution<std::size_t>(0, text.size() - 1)(random);
        const char byte = bytes[std::uniform_int_distribution<std::size_t>(0, bytes.size() - 1)(random)];
        // A third of the texts lose a byte, a third gain one and a third have one replaced. Some
        // remain valid, for example when the change falls inside a string.
        switch (i % 3) {
        case 0: text.erase(at, 1); break;
        case 1: text.insert(at, 1, byte); break;
        default: text[at] = byte; break;
        }
        texts.push_back(std::move(text));
    }
    int refused = 0;
    for (const auto& text : texts) {
        // Stays empty when the value reader accepts the text. If the catalogue reader then throws,
        // its message is compared with an empty string and the test fails.
        std::string expected_failure;
        std::optional<nlohmann::json> value;
        try {
            value = krl::parse_json_marking_repeats(text);
        } catch (const nlohmann::json::exception& e) {
            expected_failure = e.what();
        }
        try {
            const auto read = krl::read_catalogue_text(text, "linux");
            ASSERT_TRUE(value) << "read what the value reader refuses: " << text;
            ASSERT_EQ(read, krl::read_catalogue(*value, "linux")) << text;
        } catch (const nlohmann::json::exception& e) {
            // The library puts the error's type and number at the start of its message, so equal
            // messages also mean equal types.
            ASSERT_EQ(e.what(), expected_failure) << text;
            ++refused;
        }
    }
    EXPECT_GT(refused, 1000) << refused;  // the changed bytes did break many texts
}

// The manager's releases ("/v1/app") are read in one pass as a product's releases are:
// the same list as the value reader gives for that product, and the same newest release.
TEST(CatalogueReader, ReadsTheManagersReleasesAsTheJsonValueReaderDoes) {
    AnswerMaker maker(20261214);
    int offered = 0;
    for (int i = 0; i < 3000; ++i) {
        // The maker's texts "v0" to "v8" as versions that compare: "1.0" to "1.8".
        std::string text = maker.product();
        // The colon in the pattern limits the change to values, so the member name "version" is
        // left alone. Both strings are three characters long and the new one no longer matches, so
        // searching on from the same position ends.
        for (auto at = text.find(R"(:"v)"); at != std::string::npos; at = text.find(R"(:"v)", at))
            text.replace(at, 3, R"(:"1.)");
        const auto value = krl::parse_json_marking_repeats(text);
        const auto read = krl::read_release_list_text(text, "linux");
        // Wraps the value as the only product of an answer. Even a value that is not an object
        // gives one record, so at(0) is valid.
        const auto as_product = krl::read_catalogue(nlohmann::json{{"products", {value}}}, "linux");
        ASSERT_EQ(read, as_product.at(0).history) << text;
        // Reads again for this build's platform, because newest_app_release is not told a platform
        // and the two results must be comparable.
        const auto here = krl::read_release_list_text(text, krl::platform::platform_name());
        // "0" lies below all the rewritten versions and "1.4" in the middle of them, so both an
        // offer and no offer can come up.
        for (const char* running : {"0", "1.4"}) {
            const auto newest = krl::newest_of(here, running);
            ASSERT_EQ(newest, krl::newest_app_release(value, running)) << text;
            offered += newest.has_value();
        }
    }
    // The maker writes mostly "linux" releases, so only a build for that platform can expect many
    // offers.
    if (krl::platform::platform_name() == "linux") EXPECT_GT(offered, 100) << offered;
    EXPECT_TRUE(krl::read_release_list_text("[]", "linux").empty());
    EXPECT_THROW(krl::read_release_list_text(R"({"releases":[)", "linux"), nlohmann::json::parse_error);
}

// A release with many distinct members is read in near-linear time (bench/answers.sh), and
// a repeat among them, of a known member or another, still makes it unreadable.
TEST(CatalogueReader, FindsARepeatAmongManyMembers) {
    std::string members;
    // The members m0 to m19999, each with its comma in front, so the text can be appended directly
    // to the required ones.
    for (int i = 0; i < 20000; ++i) members += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
    const std::string release =
        R"("version":"1.0.0","platform":"linux","url":"u","sha256":"s","size":1)" + members;
    // m12345 is already among the members and version among the required ones, so both are
    // repeats. m20000 is one past the last member, so it is new and the release stays readable.
    for (const auto& [extra, readable] : std::vector<std::pair<std::string, bool>>{
             {"", true}, {R"(,"m12345":0)", false}, {R"(,"version":"2.0.0")", false}, {R"(,"m20000":0)", true}}) {
        const std::string text = R"({"products":[{"id":"a","releases":[{)" + release + extra + "}]}]}";
        const auto read = krl::read_catalogue_text(text, "linux");
        ASSERT_EQ(read, krl::read_catalogue(krl::parse_json_marking_repeats(text), "linux")) << extra;
        // The expected count is stated outright as well, since the comparison above would also
        // hold if both readers missed the repeat.
        EXPECT_EQ(read.at(0).history.size(), readable ? 1u : 0u) << extra;
    }
}

}  // namespace
