// `krl release-record`, which scripts/release.sh writes releases.json with: one signed
// record whose notes may hold anything a person types, still valid JSON that the program's
// own release reader takes back unchanged.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "manager/base/release.hpp"
#include "manager/text/hex.hpp"
#include "manager/trust/release_signature.hpp"
#include "support/digest.hpp"
#include "support/test_support.hpp"

namespace {

TEST(ReleaseRecord, NotesWithLineBreaksTabsAndControlsStayValidJson) {
    krl::test::ScratchDir dir;
    const auto pair = krl::generate_update_key_pair();
    krl::test::write_file(dir / "vendor.key", krl::encode_hex(pair.private_key) + "\n");
    const std::string body = "the installer's bytes\n";
    krl::test::write_file(dir / "setup", body);
    const std::string notes = "First line\nSecond\tline \"quoted\" \\ \x01\x1f\x7f \xC2\x9B" "31m end";

    const auto run = krl::test::run_program({krl::test::built_program("krl").string(), "release-record", "--key",
                                             (dir / "vendor.key").string(), "--version", "0.5.0", "--platform",
                                             "linux", "--file", (dir / "setup").string(), "--url",
                                             "linux/Kavrel-Plugins-Manager-setup", "--notes", notes, "--created", "42"});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line: " << run.out;
    EXPECT_EQ(run.out.find('\t'), std::string::npos);
    EXPECT_EQ(run.out.find('\x01'), std::string::npos);
    EXPECT_EQ(run.out.find("\xC2\x9B"), std::string::npos);
    ASSERT_TRUE(nlohmann::json::accept(run.out)) << run.out;

    const auto release = krl::read_release(nlohmann::json::parse(run.out));
    ASSERT_TRUE(release.has_value()) << run.out;
    EXPECT_EQ(release->notes, notes);
    EXPECT_EQ(release->version, "0.5.0");
    EXPECT_EQ(release->url, "linux/Kavrel-Plugins-Manager-setup");
    EXPECT_EQ(release->size, body.size());
    EXPECT_EQ(release->sha256, krl::test::sha256_hex(body));
    EXPECT_EQ(release->created, 42);
    EXPECT_TRUE(krl::verify_update(pair.public_key, release->signature,
                                   krl::update_message(krl::update_label(), "0.5.0", "linux", release->sha256)));
}

}  // namespace
