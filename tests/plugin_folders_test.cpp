// Plug-in folders from the environment, installed versions read from real bundles (XML and
// binary property lists, moduleinfo.json, links), and which product ids can name a bundle.
#include <gtest/gtest.h>
#include <plist/plist.h>

#include "manager/install/plugin_folders.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using krl::test::EnvGuard;
using krl::test::ScratchDir;
using krl::test::write_file;

// Serialises a two-key dictionary with libplist and returns the raw bytes. The dictionary takes
// ownership of the two string nodes, so freeing it frees them too, while the buffer from
// plist_to_bin is a separate allocation with its own release call.
std::string binary_plist(const std::string& version) {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "CFBundleShortVersionString", plist_new_string(version.c_str()));
    plist_dict_set_item(dict, "CFBundleName", plist_new_string("x"));
    char* data = nullptr;
    uint32_t length = 0;
    plist_to_bin(dict, &data, &length);
    // The explicit length matters because a binary list contains NUL bytes, and building the
    // string from the pointer alone would stop at the first one.
    std::string bytes(data, length);
    plist_to_bin_free(data);
    plist_free(dict);
    return bytes;
}

// The binary list with the "3.1.0" it stores changed to "3.1", NUL, "0", whether the list
// holds the string as bytes or, when it has other characters, as UTF-16.
std::string with_nul_in_version(std::string bytes) {
    if (const auto at = bytes.find("3.1.0"); at != std::string::npos) {
        // Offset 3 is the second dot of "3.1.0". Overwriting one byte with another keeps the
        // stored length at five characters and leaves every offset in the list valid.
        bytes[at + 3] = '\0';
    } else if (const auto wide = bytes.find(std::string("\0" "3\0" ".\0" "1\0" ".\0" "0", 10));
               wide != std::string::npos) {
        // The ten-byte pattern is the big-endian UTF-16 text, so index 7 is the low byte of the
        // second dot and its high byte at index 6 is already zero. The literal is split so that
        // "\0" followed by a digit is not read as one octal escape, and its length is given
        // because it starts with a NUL.
        bytes[wide + 7] = '\0';
    } else {
        // Records a failure without stopping, and the bytes go back unchanged.
        ADD_FAILURE() << "the list does not hold 3.1.0";
    }
    return bytes;
}

// The body has to be one complete root value, since only the header and the outer plist element
// are added around it.
std::string xml_plist(const std::string& body) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">)" + body + "</plist>\n";
}

TEST(InstalledVersion, ReadsBundlesAsTheyAre) {
    ScratchDir dir;
    struct Case {
        const char* name;
        // No value means the file is not written at all, whereas an empty string writes an empty
        // file, as the empty-plist case does.
        std::optional<std::string> plist;
        std::optional<std::string> moduleinfo;
        std::optional<std::string> expected;
    };
    // A property list that parses settles the answer even when it yields no version:
    // plist-without-key expects nothing although moduleinfo.json says 1.4.0. One that cannot be
    // parsed is passed over, so damaged-plist expects the 2.0.1 from moduleinfo.json. The é in the
    // UTF-16 case is what forces the wide encoding.
    const std::vector<Case> cases = {
        {"xml-wins", xml_plist("<dict><key>CFBundleShortVersionString</key><string>1.2.0</string></dict>"),
         R"({"Version": "1.3.0"})", "1.2.0"},
        {"binary", binary_plist("3.1.0"), std::nullopt, "3.1.0"},
        // A binary list stores a string's length, so a NUL may sit inside one.
        {"binary-with-nul", with_nul_in_version(binary_plist("3.1.0")), std::nullopt, "3.1"},
        {"binary-utf16-with-nul", with_nul_in_version(binary_plist("3.1.0 \u00e9")), std::nullopt, "3.1"},
        {"plist-without-key", xml_plist("<dict><key>CFBundleVersion</key><string>9</string></dict>"),
         R"({"Version": "1.4.0"})", std::nullopt},
        {"plist-integer-version",
         xml_plist("<dict><key>CFBundleShortVersionString</key><integer>3</integer></dict>"), std::nullopt,
         std::nullopt},
        {"plist-not-a-dict", xml_plist("<array><string>1.0</string></array>"), R"({"Version":"1.0"})", std::nullopt},
        {"damaged-plist", "<?xml version=\"1.0\"?><plist><dict><key>CFBundle", R"({"Version": "2.0.1"})", "2.0.1"},
        {"empty-plist", "", R"("Version":"2.0.2")", "2.0.2"},
        {"sdk-version-first", std::nullopt,
         "{\n  \"Name\": \"Vise\",\n  \"SDK Version\": \"VST 3.7.9\",\n  \"Version\" :\"1.4.0\",\n  \"Vendor\": \"Kavrel Audio\"\n}",
         "1.4.0"},
        {"moduleinfo-not-utf8", std::nullopt, "{\"Version\": \"1.0\xff\"}", std::nullopt},
        {"no-files", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto bundle = dir / (std::string(c.name) + ".vst3");
        // Both folders are made for every case, so no-files tests a bundle with the right layout
        // but nothing to read.
        fs::create_directories(bundle / "Contents" / "Resources");
        if (c.plist) write_file(bundle / "Contents" / "Info.plist", *c.plist);
        if (c.moduleinfo) write_file(bundle / "Contents" / "Resources" / "moduleinfo.json", *c.moduleinfo);
        EXPECT_EQ(krl::installed_version(bundle), c.expected) << c.name;
    }
    // A path that does not exist and a plain file with the bundle suffix both give no version
    // rather than an error.
    EXPECT_EQ(krl::installed_version(dir / "absent.vst3"), std::nullopt);
    write_file(dir / "file.vst3", "not a folder");
    EXPECT_EQ(krl::installed_version(dir / "file.vst3"), std::nullopt);
}

TEST(InstalledVersion, LinksAreDevelopmentBuildsWhateverTheyHold) {
    ScratchDir dir;
    fs::create_directories(dir / "build" / "Contents");
    // The target holds a readable 1.0, so the "dev" expected below shows that the link itself
    // decides and not the contents behind it.
    write_file(dir / "build" / "Contents" / "Info.plist",
               xml_plist("<dict><key>CFBundleShortVersionString</key><string>1.0</string></dict>"));
    KRL_REQUIRE_LINK(krl::test::make_folder_link(dir / "linked.vst3", dir / "build"));
    KRL_REQUIRE_LINK(krl::test::make_folder_link(dir / "dangling.vst3", dir / "nowhere"));
    EXPECT_EQ(krl::installed_version(dir / "linked.vst3"), "dev");
    EXPECT_EQ(krl::installed_version(dir / "dangling.vst3"), "dev");
    // The dangling link still counts, so the check must look at the link without following it. The
    // real folder below is the opposite case.
    EXPECT_TRUE(krl::is_development_link(dir / "dangling.vst3"));
    EXPECT_FALSE(krl::is_development_link(dir / "build"));
}

TEST(ModuleInfoScan, FindsTheTextAfterTheVersionKey) {
    // The inputs are partly not valid JSON, because the scan works on text. A key must match whole
    // and in case, so "SDK Version" and "version" are passed over. An empty value gives an empty
    // string, which is distinct from finding no version.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {R"({"Version":"1.4.0"})", "1.4.0"},
        {R"({ "Version" : "1.4.0" })", "1.4.0"},
        {"\"Version\"\n\t:\n\"1.4.0\"", "1.4.0"},
        {R"({"SDK Version": "3.7", "Version": "1.0"})", "1.0"},
        {R"({"Version": 5, "Version": "2"})", std::nullopt},  // the quote that follows belongs to the next key
        {R"({"Version": "1.4)", "1.4"},                       // to the end when no closing quote
        {R"({"Version": "")", ""},
        {R"({"version": "1.0"})", std::nullopt},
        {R"({"Name": "x"})", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(krl::scan_moduleinfo_version(text), expected) << text;
}

TEST(PluginFolders, FollowTheEnvironment) {
    ScratchDir dir;
    const auto root = dir.path().string();
    struct Case {
        const char* why;
        std::map<std::string, std::string> env;
        fs::path vst3, au;
        // Whether a bundle lying directly in the root, outside the "Kavrel Audio" subfolder, is
        // expected to be found.
        bool legacy;
    };
#ifdef _WIN32
    const fs::path common = "C:\\Program Files\\Common Files\\VST3\\Kavrel Audio";
    const fs::path elsewhere = "D:\\Shared\\VST3\\Kavrel Audio";
#endif
    // KRL_VST3_DIR is used exactly as given, without "Kavrel Audio" appended; it moves the AU
    // folder too and turns the older layout off. KRL_AU_DIR moves only AU. An empty variable
    // counts as unset.
    const std::vector<Case> cases = {
#ifdef _WIN32
        {"system root", {}, common, common, true},
        {"common files", {{"CommonProgramFiles", "D:\\Shared"}}, elsewhere, elsewhere, true},
        {"empty common files is unset", {{"CommonProgramFiles", ""}}, common, common, true},
#else
        {"system root", {}, "/usr/local/lib/vst3/Kavrel Audio", "/usr/local/lib/vst3/Kavrel Audio", true},
#endif
        {"root set", {{"KRL_VST3_ROOT", root}}, dir / "Kavrel Audio", dir / "Kavrel Audio", true},
        {"dir set", {{"KRL_VST3_ROOT", root}, {"KRL_VST3_DIR", "/opt/v"}}, "/opt/v", "/opt/v", false},
        {"empty dir is unset", {{"KRL_VST3_ROOT", root}, {"KRL_VST3_DIR", ""}}, dir / "Kavrel Audio",
         dir / "Kavrel Audio", true},
        {"au set", {{"KRL_VST3_ROOT", root}, {"KRL_AU_DIR", "/opt/au"}}, dir / "Kavrel Audio", "/opt/au", true},
    };
    // Placed in the root itself, which is where the older layout keeps bundles.
    fs::create_directories(dir / "vise.vst3");
    for (const auto& c : cases) {
        EnvGuard env;
        // All four variables are cleared before a case sets its own, so values from the machine
        // running the tests cannot change the result.
        env.unset("KRL_VST3_ROOT").unset("KRL_VST3_DIR").unset("KRL_AU_DIR").unset("CommonProgramFiles");
        for (const auto& [name, value] : c.env) env.set(name, value);
        const auto dirs = krl::plugin_dirs();
        EXPECT_EQ(dirs[krl::kVst3Format], c.vst3) << c.why;
        EXPECT_EQ(dirs[krl::kAuFormat], c.au) << c.why;
        // Only rows that set a root are checked here, because the others point at system folders
        // whose contents the test does not control.
        if (c.env.count("KRL_VST3_ROOT")) {
            EXPECT_EQ(krl::legacy_vst3_bundle("vise").has_value(), c.legacy) << c.why;
            EXPECT_EQ(krl::legacy_vst3_bundle("tilt-eq"), std::nullopt) << c.why;
        }
    }
}

TEST(PluginFolders, ALinkInTheOlderLayoutCountsEvenWhenItLeadsNowhere) {
    ScratchDir dir;
    EnvGuard env;
    // KRL_VST3_DIR must be unset, since setting it turns the older layout off.
    env.set("KRL_VST3_ROOT", dir.path().string()).unset("KRL_VST3_DIR");
    KRL_REQUIRE_LINK(krl::test::make_folder_link(dir / "link.vst3", dir / "missing"));
    // The result is the path of the link, not of its target. A plain existence check follows links
    // and would miss this one.
    EXPECT_EQ(krl::legacy_vst3_bundle("link"), dir / "link.vst3");
}

TEST(ProductId, OnlyPlainNamesCanNameABundle) {
    // The two long names differ only in length, so 221 characters pass and 222 do not. Backslash
    // and colon are refused on every platform, not just Windows. The last id needs its explicit
    // length of 3, or it would shrink to "a", which is a plain name.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"prism-eq", true},
        {"Vise 2", true},
        {".hidden", true},
        {std::string(221, 'a'), true},
        {std::string(222, 'a'), false},
        {"", false},
        {".", false},
        {"..", false},
        {"../vise", false},
        {"a/b", false},
        {"a\\b", false},
        {"C:", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& [id, plain] : cases) EXPECT_EQ(krl::is_plain_product_id(id), plain) << id;
}

}  // namespace
