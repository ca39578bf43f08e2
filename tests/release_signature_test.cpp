#include "manager/text/hex.hpp"
#include "manager/trust/release_signature.hpp"

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "support/test_support.hpp"

namespace {

using krl::UpdateKey;

UpdateKey key_from(std::string_view hex) {
    auto key = krl::update_key_from_text(hex);
    if (!key) throw std::runtime_error("bad key text in test");
    return *key;
}

std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// RFC 8032, section 7.1, test 1 (empty message) and test 2 (one byte 0x72).
TEST(ReleaseSignature, MatchesTheRfcVectors) {
    struct Vector {
        const char* secret;
        const char* public_key;
        std::string message;
        const char* signature;
    };
    const Vector vectors[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
         "d25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "r",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c"
         "387b2eaeb4302aeeb00d291612bb0c00"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.public_key);
        UpdateKey secret = key_from(v.secret);
        EXPECT_EQ(krl::encode_hex(krl::public_key_of(secret)), v.public_key);
        EXPECT_EQ(krl::sign_update(secret, v.message), v.signature);
        EXPECT_TRUE(krl::verify_update(key_from(v.public_key), v.signature, v.message));
    }
}

TEST(ReleaseSignature, MessageCarriesTheShaInLowerCase) {
    EXPECT_EQ(krl::update_message("krl-update-1:", "0.5.0", "linux", "ABCDEF0123abcdef"),
              "krl-update-1:0.5.0:linux:abcdef0123abcdef");
}

TEST(ReleaseSignature, SignatureTextCases) {
    const auto pair = krl::generate_update_key_pair();
    const std::string sha = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
    const std::string message = krl::update_message(krl::update_label(), "0.5.0", "linux", sha);
    const std::string good = krl::sign_update(pair.private_key, message);
    ASSERT_EQ(good.size(), 128u);

    std::string flipped = good;
    flipped[10] = flipped[10] == '0' ? '1' : '0';
    std::string non_hex = good;
    non_hex[64] = 'g';

    struct Case {
        const char* what;
        std::string signature;
        bool verifies;
    };
    const Case cases[] = {
        {"as made", good, true},
        {"blanks around", "   " + good + "\t ", true},
        {"line breaks around", "\r\n" + good + "\n", true},
        {"Unicode spaces around", "\u00a0\u2003" + good + "\u3000\u2028", true},
        {"upper-case digits", upper(good), true},
        {"empty", "", false},
        {"only white space", " \n ", false},
        {"63 bytes", good.substr(0, 126), false},
        {"odd length", good.substr(0, 127), false},
        {"65 bytes", good + "00", false},
        {"a non-hex digit", non_hex, false},
        {"a space inside", good.substr(0, 64) + " " + good.substr(64), false},
        {"one digit changed", flipped, false},
        {"a zero-width space around (not white space)", "\u200b" + good, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(krl::verify_update(pair.public_key, c.signature, message), c.verifies);
    }
}

TEST(ReleaseSignature, KeyAndMessageMustMatch) {
    const auto pair = krl::generate_update_key_pair();
    const auto other = krl::generate_update_key_pair();
    const std::string label(krl::update_label());
    const std::string sha = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
    const std::string message = krl::update_message(label, "0.5.0", "linux", sha);
    const std::string signature = krl::sign_update(pair.private_key, message);

    // y = 2 has no x on the curve, so these bytes are no public key at all.
    UpdateKey not_a_point{};
    not_a_point[0] = 2;

    // Signed over the message as it would read with the checksum left in upper case.
    const std::string upper_message = label + "0.5.0:linux:" + sha;
    const std::string upper_signature = krl::sign_update(pair.private_key, upper_message);

    struct Case {
        const char* what;
        UpdateKey key;
        std::string signature;
        std::string message;
        bool verifies;
    };
    const Case cases[] = {
        {"matching key", pair.public_key, signature, message, true},
        {"same release with lower-case checksum", pair.public_key, signature,
         krl::update_message(label, "0.5.0", "linux", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"),
         true},
        {"another key", other.public_key, signature, message, false},
        {"key not on the curve", not_a_point, signature, message, false},
        {"signed over the upper-case checksum", pair.public_key, upper_signature, message, false},
        {"another version", pair.public_key, signature, krl::update_message(label, "0.5.1", "linux", sha), false},
        {"another platform", pair.public_key, signature, krl::update_message(label, "0.5.0", "windows", sha), false},
        {"another label", pair.public_key, signature, krl::update_message("krl-update-2:", "0.5.0", "linux", sha),
         false},
        {"a line break after the message", pair.public_key, signature, message + "\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(krl::verify_update(c.key, c.signature, c.message), c.verifies);
    }
}

TEST(ReleaseSignature, KeyTextCases) {
    const std::string hex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
    struct Case {
        const char* what;
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {"64 digits", hex, true},
        {"upper case", upper(hex), true},
        {"white space around", " \t" + hex + "\n", true},
        {"empty", "", false},
        {"63 digits", hex.substr(0, 63), false},
        {"65 digits", hex + "0", false},
        {"62 digits", hex.substr(0, 62), false},
        {"66 digits", hex + "00", false},
        {"a non-hex character", "x" + hex.substr(1), false},
        {"a space inside", hex.substr(0, 32) + " " + hex.substr(33), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto key = krl::update_key_from_text(c.text);
        ASSERT_EQ(key.has_value(), c.accepted);
        if (key) {
            EXPECT_EQ(krl::encode_hex(*key), hex);
        }
    }
}

TEST(ReleaseSignature, TrimsOnlyUnicodeWhiteSpace) {
    struct Case {
        std::string text;
        std::string trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\n\v\f\r", ""},
        {"\u0085a b\u00a0", "a b"},
        {"\u1680\u2000\u200a\u202f\u205fx\u3000", "x"},
        {"\u200bx", "\u200bx"},           // zero-width space is not white space
        {"x\xe2\x80", "x\xe2\x80"},       // a cut sequence at the end stays
        {"\xa0x ", "\xa0x"},              // a lone continuation byte is not a space
    };
    for (const auto& c : cases) {
        EXPECT_EQ(krl::trim_unicode_space(c.text), c.trimmed);
    }
}

TEST(ReleaseSignature, HexDecoding) {
    EXPECT_EQ(krl::decode_hex(""), std::vector<std::uint8_t>{});
    EXPECT_EQ(krl::decode_hex("00fFa5"), (std::vector<std::uint8_t>{0x00, 0xff, 0xa5}));
    EXPECT_EQ(krl::decode_hex("abc"), std::nullopt);
    EXPECT_EQ(krl::decode_hex("0g"), std::nullopt);
    EXPECT_EQ(krl::decode_hex("+1"), std::nullopt);
}

TEST(ReleaseSignature, StoredKeyIsNotTheDevelopmentKey) {
    auto dev_key = krl::update_key_from_text(krl::test::read_file(std::filesystem::path(KRL_SOURCE_DIR) /
                                                                  "devserver" / "dev-update-key.public"));
    ASSERT_TRUE(dev_key.has_value());
    EXPECT_NE(krl::stored_update_key(), *dev_key);
}

TEST(ReleaseSignature, DevelopmentKeyFilesArePair) {
    const auto dir = std::filesystem::path(KRL_SOURCE_DIR) / "devserver";
    auto secret = krl::update_key_from_text(krl::test::read_file(dir / "dev-update-key.private"));
    auto public_key = krl::update_key_from_text(krl::test::read_file(dir / "dev-update-key.public"));
    ASSERT_TRUE(secret && public_key);
    EXPECT_EQ(krl::public_key_of(*secret), *public_key);
}

}  // namespace

namespace {

using krl::test::run_program;

std::string trimmed(const std::string& text) { return std::string(krl::trim_unicode_space(text)); }

TEST(SigningTool, MakesAKeyAndSignsReleasesThatVerify) {
    krl::test::ScratchDir dir;
    const auto krl_program = krl::test::built_program("krl").string();
    const auto key_file = (dir / "vendor.key").string();

    auto made = run_program({krl_program, "gen-update-key", "--out-private", key_file});
    ASSERT_EQ(made.status, 0) << made.err;
    auto public_key = krl::update_key_from_text(made.out);
    ASSERT_TRUE(public_key.has_value()) << made.out;
#ifndef _WIN32  // on Windows the file's access list is the owner's alone (see the platform tests)
    EXPECT_EQ(std::filesystem::status(key_file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
    const std::string key_text = krl::test::read_file(key_file);
    auto secret = krl::update_key_from_text(key_text);
    ASSERT_TRUE(secret.has_value());
    EXPECT_EQ(krl::public_key_of(*secret), *public_key);

    // A second run must not replace the key that releases are already signed with.
    auto again = run_program({krl_program, "gen-update-key", "--out-private", key_file});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "krl: " + key_file + " already exists: not overwritten\n");
    EXPECT_EQ(krl::test::read_file(key_file), key_text);

    const std::string sha = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
    auto signed_upper = run_program({krl_program, "sign-release", "--key", key_file, "--version", "0.5.0",
                                     "--platform", "linux", "--sha256", sha});
    ASSERT_EQ(signed_upper.status, 0) << signed_upper.err;
    EXPECT_EQ(trimmed(signed_upper.out).size(), 128u);
    EXPECT_TRUE(krl::verify_update(*public_key, signed_upper.out,
                                   krl::update_message(krl::update_label(), "0.5.0", "linux", sha)));
    EXPECT_FALSE(krl::verify_update(*public_key, signed_upper.out,
                                    krl::update_message(krl::update_label(), "0.5.0", "windows", sha)));
}

TEST(SigningTool, RefusesWhatWouldMakeAUselessSignature) {
    krl::test::ScratchDir dir;
    const auto krl_program = krl::test::built_program("krl").string();
    const auto key_file = (dir / "vendor.key").string();
    const auto junk_file = (dir / "junk.key").string();
    krl::test::write_file(key_file, krl::encode_hex(krl::generate_update_key_pair().private_key) + "\n");
    krl::test::write_file(junk_file, "not a key\n");
    const std::string sha(64, 'a');

    struct Case {
        std::string key, version, platform, sha256, error;
    };
    const Case cases[] = {
        {key_file, "0.5.0", "linux", sha.substr(1), "the SHA-256 must be 64 hexadecimal digits"},
        {key_file, "0.5.0", "linux", sha.substr(1) + "g", "the SHA-256 must be 64 hexadecimal digits"},
        {key_file, "0.5:0", "linux", sha, "the version must be given and must not hold a colon"},
        {key_file, "", "linux", sha, "the version must be given and must not hold a colon"},
        {key_file, "0.5.0", "li:nux", sha, "the platform must be given and must not hold a colon"},
        {junk_file, "0.5.0", "linux", sha, junk_file + " does not hold a private key (64 hexadecimal digits)"},
        {(dir / "missing.key").string(), "0.5.0", "linux", sha,
         // A missing file is error 2 on both systems (ENOENT, ERROR_FILE_NOT_FOUND).
         "cannot read " + (dir / "missing.key").string() + ": " + krl::platform::os_error_text(2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto result = run_program({krl_program, "sign-release", "--key", c.key, "--version", c.version, "--platform",
                                   c.platform, "--sha256", c.sha256});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "krl: " + c.error + "\n");
    }
}

}  // namespace
