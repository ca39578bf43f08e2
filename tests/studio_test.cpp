// A studio's plug-ins from one file, through the real krl against the development server:
// export, apply (its dry run held to the real run over a table of machines), a release
// whose checksum is not the manifest's, a bundle applied with the server gone, and --json.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <map>
#include <sstream>

#include "support/studio_machine.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<json> json_lines(const std::string& text) {
    std::vector<json> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(json::parse(line));
    return lines;
}

// Every file and folder under `root` with its content ("" for folders, "-> target" for links).
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto relative = fs::relative(it->path(), root).generic_string();
        if (it->is_symlink()) entries[relative] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) entries[relative] = "";
        else entries[relative] = krl::test::read_file(it->path());
    }
    return entries;
}

class Studio : public krl::test::StudioMachine {
protected:
    void SetUp() override { start_studio({}, "vst3"); }

    krl::test::ProcessResult invoke(const std::string& command, const json& args) {
        return krl({"invoke", command, args.dump()});
    }

    // Sets the machine's plug-ins: id -> version, or "dev" for a development link.
    void set_installed(const std::map<std::string, std::string>& wanted) {
        fs::remove_all(root_);
        for (const auto& [id, version] : wanted) {
            if (version == "dev") {
                fs::create_directories(dir_ / "build" / (id + ".vst3"));
                fs::create_directories(plugins());
                fs::create_directory_symlink(dir_ / "build" / (id + ".vst3"), plugins() / (id + ".vst3"));
                continue;
            }
            const auto run = krl({"install", id, "--version", version});
            ASSERT_EQ(run.status, 0) << run.err;
        }
    }
};

TEST_F(Studio, ExportListsWhatIsInstalledWithTheCataloguesChecksums) {
    set_installed({{"prism-eq", "2.0.3"}, {"vise", "3.0.1"}, {"tilt-eq", "dev"}, {"ember", "2.1.5"}});
    // A version the catalogue does not offer (any more): its bundle says 0.0.1.
    const auto plist = plugins() / "ember.vst3" / "Contents" / "Info.plist";
    std::string text = krl::test::read_file(plist);
    for (auto at = text.find(">2.1.5<"); at != std::string::npos; at = text.find(">2.1.5<")) text.replace(at, 7, ">0.0.1<");
    krl::test::write_file(plist, text);
    // A product the catalogue no longer lists at all.
    fs::copy(plugins() / "vise.vst3", plugins() / "old-synth.vst3", fs::copy_options::recursive);
    // ...which an install killed between its two renames left set aside, nothing at its name
    // (999999937 is no running process): the export puts it back first and lists it.
    fs::rename(plugins() / "old-synth.vst3", plugins() / ".old-synth.vst3.previous-999999937");

    const auto run = krl({"export"});
    ASSERT_EQ(run.status, 0) << run.err;
    const json manifest = json::parse(run.out);
    EXPECT_EQ(manifest["server"], server_->url());
    std::map<std::string, json> by_id;
    for (const auto& p : manifest["products"]) by_id[p["id"].get<std::string>()] = p;
    EXPECT_EQ(by_id.size(), 5u) << run.out;
    EXPECT_EQ(by_id["prism-eq"], entry("prism-eq", "2.0.3"));
    EXPECT_EQ(by_id["vise"], entry("vise", "3.0.1"));
    EXPECT_EQ(by_id["tilt-eq"], json({{"id", "tilt-eq"}, {"development", true}}));
    EXPECT_EQ(by_id["ember"], json({{"id", "ember"}, {"version", "0.0.1"}, {"sha256", nullptr}}));
    EXPECT_EQ(by_id["old-synth"], json({{"id", "old-synth"}, {"version", "3.0.1"}, {"sha256", nullptr}}));
    EXPECT_NE(run.err.find("ember 0.0.1"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("old-synth 3.0.1"), std::string::npos) << run.err;
    EXPECT_TRUE(fs::exists(plugins() / "old-synth.vst3"));

    // The file form holds the same bytes.
    ASSERT_EQ(krl({"export", (dir_ / "out.json").string()}).status, 0);
    EXPECT_EQ(krl::test::read_file(dir_ / "out.json"), run.out);
}

TEST_F(Studio, ApplysDryRunIsWhatTheRunDoes) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> before;
        std::vector<std::pair<std::string, std::string>> manifest;
        bool remove_others;
        std::vector<std::string> plan;
        std::map<std::string, std::string> after;
    };
    const std::vector<Case> cases = {
        {"empty", {}, {{"prism-eq", "2.0.3"}, {"vise", "3.0.0"}}, false,
         {"install prism-eq 2.0.3", "install vise 3.0.0"}, {{"prism-eq", "2.0.3"}, {"vise", "3.0.0"}}},
        {"older", {{"prism-eq", "1.9.0"}}, {{"prism-eq", "2.0.3"}}, false,
         {"update prism-eq 1.9.0 -> 2.0.3"}, {{"prism-eq", "2.0.3"}}},
        {"newer", {{"prism-eq", "2.1.0"}}, {{"prism-eq", "2.0.3"}}, false,
         {"roll back prism-eq 2.1.0 -> 2.0.3"}, {{"prism-eq", "2.0.3"}}},
        {"same", {{"prism-eq", "2.0.3"}}, {{"prism-eq", "2.0.3"}}, false, {"keep prism-eq 2.0.3"}, {{"prism-eq", "2.0.3"}}},
        {"extra kept", {{"prism-eq", "2.0.3"}, {"vise", "3.0.0"}}, {{"prism-eq", "2.0.3"}}, false,
         {"keep prism-eq 2.0.3"}, {{"prism-eq", "2.0.3"}, {"vise", "3.0.0"}}},
        {"extra removed", {{"prism-eq", "2.0.3"}, {"vise", "3.0.0"}}, {{"prism-eq", "2.0.3"}}, true,
         {"keep prism-eq 2.0.3", "remove vise 3.0.0"}, {{"prism-eq", "2.0.3"}}},
        {"development link", {{"tilt-eq", "dev"}, {"vise", "3.0.0"}}, {{"tilt-eq", "1.2.0"}, {"ember", "dev"}}, true,
         {"leave tilt-eq development link", "leave ember development link", "remove vise 3.0.0"}, {{"tilt-eq", "dev"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_installed(c.before);
        json products = json::array();
        for (const auto& [id, version] : c.manifest) products.push_back(entry(id, version));
        std::vector<std::string> args = {"apply", write_manifest(products).string()};
        if (c.remove_others) args.push_back("--remove-others");

        auto plain = args;
        plain.push_back("--dry-run");
        const auto dry = krl(plain);
        ASSERT_EQ(dry.status, 0) << dry.err;
        std::string expected_plan;
        for (const auto& line : c.plan) expected_plan += line + "\n";
        EXPECT_EQ(dry.out, expected_plan);
        EXPECT_EQ(installed(), c.before) << "the dry run changed the machine";

        auto as_json = args;
        as_json.push_back("--json");
        auto dry_json = as_json;
        dry_json.push_back("--dry-run");
        const auto planned = json_lines(krl(dry_json).out);
        const auto run = krl(as_json);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        const auto done = json_lines(run.out);
        ASSERT_EQ(done.size(), planned.size()) << run.out;
        for (std::size_t i = 0; i < done.size(); ++i) {
            EXPECT_EQ(done[i]["ok"], true) << done[i];
            json taken = done[i];
            taken.erase("ok");
            taken.erase("notes");
            EXPECT_EQ(taken["in_use"], false);  // nothing holds these test bundles
            taken.erase("in_use");
            EXPECT_EQ(taken, planned[i]);
            EXPECT_EQ(planned[i]["line"], c.plan[i]);
        }
        EXPECT_EQ(installed(), c.after);
        EXPECT_EQ(fs::is_symlink(plugins() / "tilt-eq.vst3"), c.before.count("tilt-eq") == 1);
    }
}

TEST_F(Studio, AReleaseWhoseChecksumIsNotTheManifestsIsRefusedAndTheOthersGoOn) {
    json wrong = entry("prism-eq", "2.0.3");
    wrong["sha256"] = std::string(64, 'a');
    const auto manifest = write_manifest(json::array({wrong, entry("vise", "3.0.1")}));
    const auto run = krl({"apply", manifest.string(), "--json"});
    EXPECT_EQ(run.status, 1);
    const auto lines = json_lines(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    EXPECT_EQ(lines[0]["ok"], false);
    EXPECT_NE(lines[0]["error"].get<std::string>().find("refused"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1]["ok"], true);
    EXPECT_EQ(installed(), (std::map<std::string, std::string>{{"vise", "3.0.1"}}));
    EXPECT_EQ(run.err, "krl: 1 of 2 products did not end as listed: prism-eq\n");
}

TEST_F(Studio, ABundleInstallsWithTheServerGone) {
    set_installed({{"prism-eq", "2.0.3"}, {"vise", "3.0.1"}, {"ember", "2.1.5"}, {"tilt-eq", "dev"}});
    const fs::path first = plugins();
    ASSERT_EQ(krl({"export", (dir_ / "studio.json").string()}).status, 0);
    const auto bundled = krl({"bundle", (dir_ / "studio.json").string(), (dir_ / "bundle").string()});
    ASSERT_EQ(bundled.status, 0) << bundled.err;
    EXPECT_EQ(krl::test::read_file(dir_ / "bundle" / "manifest.json"), krl::test::read_file(dir_ / "studio.json"));
    const std::string sums = krl::test::read_file(dir_ / "bundle" / "SHA256SUMS");
    for (const auto& [id, version] : std::map<std::string, std::string>{{"prism-eq", "2.0.3"}, {"vise", "3.0.1"}, {"ember", "2.1.5"}})
        EXPECT_NE(sums.find(releases_[id][version]["sha256"].get<std::string>() + "  " + id + "-" + version + ".zip\n"),
                  std::string::npos) << sums;

    ASSERT_EQ(server_->stop(), 0);
    use_machine("second");
    // The development link is its developer's: the second machine has its own.
    fs::create_directories(plugins());
    fs::create_directory_symlink(dir_ / "build" / "tilt-eq.vst3", plugins() / "tilt-eq.vst3");

    // A file changed after bundling is refused before anything is installed from the folder.
    fs::copy(dir_ / "bundle", dir_ / "tampered");
    krl::test::write_file(dir_ / "tampered" / "vise-3.0.1.zip", "not the release");
    auto run = krl({"apply", (dir_ / "studio.json").string(), "--from", (dir_ / "tampered").string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("install vise 3.0.1: failed: vise 3.0.1: refused"), std::string::npos) << run.out;
    EXPECT_FALSE(fs::exists(plugins() / "vise.vst3"));

    // Without the folder's SHA256SUMS nothing is installed at all.
    fs::remove_all(plugins());
    fs::create_directories(plugins());
    fs::create_directory_symlink(dir_ / "build" / "tilt-eq.vst3", plugins() / "tilt-eq.vst3");
    fs::remove(dir_ / "tampered" / "SHA256SUMS");
    run = krl({"apply", (dir_ / "studio.json").string(), "--from", (dir_ / "tampered").string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(tree(plugins()).size(), 1u) << run.out;


    fs::remove_all(plugins() / "ember.vst3");
    run = krl({"apply", (dir_ / "studio.json").string(), "--from", (dir_ / "bundle").string()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(tree(plugins()), tree(first));
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(Studio, JsonOutputsAreTheCommandsResults) {
    const json older = releases_["prism-eq"]["2.0.3"];
    struct Case {
        std::vector<std::string> friendly;
        std::string command;
        json args;
    };
    // Each pair leaves the machine as it found it, so that both see the same.
    const std::vector<Case> cases = {
        {{"products", "--json"}, "products", json::object()},
        {{"install", "prism-eq", "--version", "2.0.3", "--json"}, "install", {{"product", "prism-eq"}, {"release", older}}},
        {{"products", "--json"}, "products", json::object()},
        {{"presets", "prism-eq", "Prism EQ", "--json"}, "prefs_files", {{"name", "Prism EQ"}, {"product", "prism-eq"}}},
        {{"uninstall", "prism-eq", "--json"}, "uninstall", {{"product", "prism-eq"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto friendly = krl(c.friendly);
        ASSERT_EQ(friendly.status, 0) << friendly.err;
        EXPECT_NO_THROW(json::parse(friendly.out));
        if (c.command == "install") {
            ASSERT_EQ(krl({"uninstall", "prism-eq"}).status, 0);
        }
        if (c.command == "uninstall") {
            ASSERT_EQ(krl({"install", "prism-eq", "--version", "2.0.3"}).status, 0);
        }
        const auto invoked = invoke(c.command, c.args);
        ASSERT_EQ(invoked.status, 0) << invoked.err;
        EXPECT_EQ(friendly.out, invoked.out);
    }
}

}  // namespace
