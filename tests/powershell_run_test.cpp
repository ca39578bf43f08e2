// The PowerShell scripts the program builds, read by PowerShell's own parser and run for real
// under the pinned pwsh (scripts/fetch-powershell.sh, configured as KRL_PWSH): names that
// hold every character PowerShell gives a meaning stay one string constant, and the scripts
// do what they say on scratch folders. pwsh is PowerShell 7 on Linux: what differs in
// Windows PowerShell 5.1, and the consent prompt itself, are for a Windows machine.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "manager/base/command_error.hpp"
#include "manager/system/elevated_scripts.hpp"
#include "manager/elevation/elevation.hpp"
#include "manager/text/unicode_text.hpp"
#include "platform/platform.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using krl::test::read_file;
using krl::test::write_file;

const fs::path kPwsh = KRL_PWSH;
#define REQUIRE_PWSH() \
    if (kPwsh.empty()) GTEST_SKIP() << "no pwsh configured: scripts/fetch-powershell.sh, then cmake -DKRL_PWSH=<path>"

// Names a user, a catalogue or an archive may give, each with something PowerShell reads
// as syntax somewhere.
const std::vector<std::pair<std::string, std::string>> kHostileNames = {
    {"apostrophe", "O'Neil"},
    {"left single quote", "O\u2018Neil"},
    {"right single quote", "O\u2019Neil"},
    {"low single quote", "O\u201ANeil"},
    {"reversed single quote", "O\u201BNeil"},
    {"typographic injection", "xA\u2019$(New-Item -ItemType File -Path pwned-A)\u2019"},
    {"each quote ends it", "q'\u2018\u2019\u201A\u201B; New-Item -ItemType File -Path pwned-B; '"},
    {"dollar", "$(New-Item -ItemType File -Path pwned-C)$env:HOME${x}"},
    {"backtick", "a`'b`$(New-Item pwned-D)``"},
    {"semicolon", "a; New-Item -ItemType File -Path pwned-E;"},
    {"line feed", "a'\nNew-Item -ItemType File -Path pwned-F\n'"},
    {"carriage return and line feed", "a\u2019\r\nNew-Item -ItemType File -Path pwned-G\r\n\u2019"},
    {"hash", "#a ' # b"},
    {"block comment", "<# a \u2018 #> b"},
    {"here-string end", "a\n'@\nNew-Item pwned-H\n@'"},
    {"double quotes", "\"$(New-Item pwned-I)\" \u201C\u201D"},
    {"non-BMP", "\U0001D11E\U0001F39B\u2019\U00010348"},
    {"Cyrillic", "\u041F\u043B\u0430\u0433\u0438\u043D \u0417\u0432\u0443\u043A"},
    {"300 characters", [] {
         std::string name;
         for (int i = 0; i < 60; ++i) name += "\u00E4'\u2019b$";
         return name;
     }()},
};

// The paths each script is built from, under a folder named `name`.
struct ScriptPaths {
    fs::path folder, bundle, source, aside, incoming, installer, note, window;
};

// The name's first characters, whole (never part of a UTF-8 sequence).
std::string first_characters(const std::string& name, std::size_t count) {
    std::size_t i = 0;
    for (; i < name.size() && count > 0; --count) i += std::max<std::size_t>(1, krl::utf8_sequence_length(name, i));
    return name.substr(0, i);
}

ScriptPaths paths_for(const fs::path& base, const std::string& name) {
    const fs::path root = base / krl::utf8_path(name);
    const fs::path bundle_name = krl::utf8_path(name.size() > 200 ? "b.vst3" : name + ".vst3");
    ScriptPaths p;
    p.folder = root / "Kavrel Audio";
    p.bundle = p.folder / bundle_name;
    p.source = root / "stage" / bundle_name;
    p.aside = p.folder / krl::utf8_path(".aside-" + first_characters(name, 60));
    p.incoming = p.folder / krl::utf8_path(".incoming-" + first_characters(name, 60));
    p.installer = root / krl::utf8_path(first_characters(name, 60) + "-setup");
    p.note = root / krl::utf8_path(first_characters(name, 60) + "-note");
    p.window = root / krl::utf8_path(first_characters(name, 60) + "-window");
    return p;
}

struct Script {
    std::string kind;                 // grant, copy, remove, installer
    std::string text;                 // as the system runs it: the inner script, or the installer's
    std::vector<std::string> paths;  // every path written into it
};

std::vector<Script> scripts_for(const ScriptPaths& p) {
    using krl::path_text;
    return {
        {"grant", krl::powershell_inner_script(krl::powershell_grant_script(p.folder, "S-1-5-21-1-2-3-1001")),
         {path_text(p.folder), path_text(krl::gathering_root(p.folder))}},
        {"copy",
         krl::powershell_inner_script(krl::powershell_copy_script(p.bundle, p.folder, p.source, p.aside, p.incoming)),
         {path_text(p.bundle), path_text(p.folder), path_text(p.source), path_text(p.aside), path_text(p.incoming)}},
        {"remove", krl::powershell_inner_script(krl::powershell_remove_script(p.bundle)), {path_text(p.bundle)}},
        {"installer", krl::installer_start_script(p.installer, p.note, p.window),
         {path_text(p.installer), path_text(p.note), path_text(p.window)}},
    };
}

struct Parsed {
    std::vector<std::string> errors, commands, strings;
    int expandable = 0;
    std::string decoded;
};

// One pwsh for the whole table: each case parsed by PowerShell's own parser.
std::vector<Parsed> parse_all(const std::vector<std::pair<std::string, bool>>& texts) {
    krl::test::ScratchDir dir;
    nlohmann::json cases = nlohmann::json::array();
    for (std::size_t i = 0; i < texts.size(); ++i)
        cases.push_back({{"id", i}, {"text", texts[i].first}, {"encoded", texts[i].second}});
    write_file(dir / "cases.json", cases.dump());
    const auto run = krl::test::run_program({kPwsh.string(), "-NoProfile", "-NonInteractive", "-File",
                                             std::string(KRL_SOURCE_DIR) + "/tests/tools/parse_scripts.ps1", "-Cases",
                                             (dir / "cases.json").string(), "-Out", (dir / "report.json").string()});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<Parsed> parsed;
    if (run.status != 0) return parsed;
    auto text = read_file(dir / "report.json");
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    for (const auto& r : nlohmann::json::parse(text)) {
        Parsed p;
        for (const auto& e : r["errors"]) p.errors.push_back(e.get<std::string>());
        for (const auto& c : r["commands"]) p.commands.push_back(c.get<std::string>());
        for (const auto& s : r["strings"]) p.strings.push_back(s.get<std::string>());
        p.expandable = r["expandable"].get<int>();
        if (r["decoded"].is_string()) p.decoded = r["decoded"].get<std::string>();
        parsed.push_back(std::move(p));
    }
    return parsed;
}

// Every script in every form it travels in (the inner script, the outer one that starts it
// elevated, and the outer one encoded for the command line; the installer's script and its
// encoded form), for every hostile name: parsed by PowerShell, it calls exactly the commands
// the script with a plain name calls, holds as many constants, and each path is one whole
// constant. The encoded forms decode to the very text.
TEST(PowerShellParser, NoNameChangesWhatAScriptSays) {
    REQUIRE_PWSH();
    const fs::path powershell = "C:/Windows/System32/WindowsPowerShell/v1.0/powershell.exe";
    struct Case {
        std::string name, kind, form, expected_decoded;
        std::vector<std::string> paths;  // must each be one constant
        std::string constant;            // must be one constant too (the encoded inner script)
        std::size_t baseline = 0;        // index of the same script and form with a plain name
    };
    std::vector<Case> cases;
    std::vector<std::pair<std::string, bool>> texts;
    auto add = [&](const std::string& name, const Script& s) {
        if (s.kind == "installer") {
            cases.push_back({name, s.kind, "script", "", s.paths, ""});
            texts.push_back({s.text, false});
            cases.push_back({name, s.kind, "encoded", s.text, s.paths, ""});
            texts.push_back({krl::encode_command(s.text), true});
        } else {
            const std::string script = s.text.substr(s.text.find('\n') + 1);
            const auto outer = krl::powershell_outer_script(script, powershell);
            const auto line = krl::powershell_command_line(script, powershell);
            cases.push_back({name, s.kind, "inner", "", s.paths, ""});
            texts.push_back({s.text, false});
            cases.push_back({name, s.kind, "outer", "", {krl::path_text(powershell)}, krl::encode_command(s.text)});
            texts.push_back({outer, false});
            cases.push_back({name, s.kind, "encoded", outer, {krl::path_text(powershell)}, krl::encode_command(s.text)});
            texts.push_back({line.back(), true});
        }
    };
    for (const auto& s : scripts_for(paths_for("C:/Users/plain", "plain"))) add("plain", s);
    for (const auto& [label, name] : kHostileNames)
        for (const auto& s : scripts_for(paths_for("C:/Users/" + name, name))) add(label, s);

    std::map<std::pair<std::string, std::string>, std::size_t> plain;  // kind and form: the plain case
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].name == "plain") plain[{cases[i].kind, cases[i].form}] = i;
        cases[i].baseline = plain.at({cases[i].kind, cases[i].form});
    }

    const auto parsed = parse_all(texts);
    ASSERT_EQ(parsed.size(), texts.size());
    std::size_t checked = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto& p = parsed[i];
        const auto& base = parsed[c.baseline];
        SCOPED_TRACE(c.name + ": " + c.kind + ", " + c.form);
        EXPECT_EQ(p.errors, std::vector<std::string>{});
        EXPECT_EQ(p.commands, base.commands);
        EXPECT_EQ(p.strings.size(), base.strings.size());
        EXPECT_EQ(p.expandable, base.expandable);
        if (!c.expected_decoded.empty()) EXPECT_EQ(p.decoded, c.expected_decoded);
        for (const auto& path : c.paths)
            EXPECT_NE(std::find(p.strings.begin(), p.strings.end(), path), p.strings.end()) << path;
        if (!c.constant.empty())
            EXPECT_NE(std::find(p.strings.begin(), p.strings.end(), c.constant), p.strings.end());
        if (c.name != "plain") ++checked;
    }
    // Four scripts (three of them in three forms, the installer's in two) for every name.
    EXPECT_EQ(checked, kHostileNames.size() * 11);
    std::cout << "[ parser  ] " << checked << " cases: " << kHostileNames.size() << " names x 11 script forms\n";
}

// Runs a script as the elevated PowerShell would: -EncodedCommand of the inner script, in
// `folder` as the current folder, with `path_first` (when given) first on PATH.
krl::test::ProcessResult run_script(const std::string& inner, const fs::path& folder, const fs::path& path_first = {}) {
    std::vector<std::string> argv = {kPwsh.string(), "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                     "-WorkingDirectory", folder.string(), "-EncodedCommand",
                                     krl::encode_command(inner)};
    if (!path_first.empty())
        argv.insert(argv.begin(), {"/usr/bin/env", "PATH=" + path_first.string() + ":" + std::getenv("PATH")});
    return krl::test::run_program(argv);
}

void make_bundle(const fs::path& bundle, const std::string& moduleinfo) {
    write_file(bundle / "Contents" / "Resources" / "moduleinfo.json", moduleinfo);
}

std::string moduleinfo_of(const fs::path& bundle) {
    return read_file(bundle / "Contents" / "Resources" / "moduleinfo.json");
}

std::vector<std::string> pwned_files(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.path().filename().string().rfind("pwned-", 0) == 0) found.push_back(e.path().string());
    return found;
}

// Writes a program for pwsh to start. Other threads start programs meanwhile: a descriptor
// open for writing that a child inherited would keep the file from being run ("Text file
// busy") as long as that child lives, so it is never inherited.
void write_program(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    ASSERT_GE(fd, 0) << file;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    fs::permissions(file, fs::perms(0755));
}

// A stand-in for icacls.exe, first on PATH, that writes its arguments one a line.
fs::path icacls_standin(const fs::path& dir, int exit_code) {
    write_program(dir / "icacls.exe", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/icacls.log\"\nexit " +
                                       std::to_string(exit_code) + "\n");
    return dir;
}

// Each script run for real with every hostile name that fits a file name: it does its work
// on the named folders and nothing else; the names' own commands create nothing.
void run_every_script(const std::string& label, const std::string& name) {
    {
        SCOPED_TRACE(label);
        krl::test::ScratchDir dir;
        const auto p = paths_for(dir.path(), name);
        const auto scripts = scripts_for(p);
        const auto bin = icacls_standin(dir / "bin", 0);

        // The grant: the vendor's bundle in the root is gathered, another vendor's stays, and
        // icacls is asked to open the folder to the account.
        make_bundle(krl::gathering_root(p.folder) / "a.vst3", R"({"Vendor": "Kavrel Audio"})");
        make_bundle(krl::gathering_root(p.folder) / "other.vst3", R"({"Vendor": "Someone Else"})");
        auto run = run_script(scripts[0].text, dir.path(), bin);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(moduleinfo_of(p.folder / "a.vst3"), R"({"Vendor": "Kavrel Audio"})");
        EXPECT_TRUE(fs::exists(krl::gathering_root(p.folder) / "other.vst3"));
        EXPECT_EQ(read_file(bin / "icacls.log"),
                  krl::path_text(p.folder) + "\n/grant\n*S-1-5-21-1-2-3-1001:(OI)(CI)M\n/T\n/Q\n");

        // The copy over an old bundle, then the removal.
        make_bundle(p.bundle, "old");
        make_bundle(p.source, "new");
        run = run_script(scripts[1].text, dir.path());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(moduleinfo_of(p.bundle), "new");
        EXPECT_FALSE(fs::exists(p.aside));
        EXPECT_FALSE(fs::exists(p.incoming));
        run = run_script(scripts[2].text, dir.path());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_FALSE(fs::exists(p.bundle));
        EXPECT_TRUE(fs::exists(p.source));

        // The installer's start: the program at the named path gets /P /UPDATE (not /R);
        // it fails, so its reason lands in the named note, and the named window comes back.
        write_program(p.installer, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\nexit 3\n");
        write_program(p.window, "#!/bin/sh\necho started >> \"$0.log\"\n");
        run = run_script(scripts[3].text, dir.path());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "started\n");
        fs::path args = p.installer, window_log = p.window;
        args += ".args";
        window_log += ".log";
        for (int i = 0; i < 100 && !fs::exists(window_log); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(fs::exists(args) ? read_file(args) : "", "/P\n/UPDATE\n");
        EXPECT_EQ(fs::exists(p.note) ? read_file(p.note) : "", krl::installer_failure_text(3) + "\n");
        EXPECT_EQ(fs::exists(window_log) ? read_file(window_log) : "", "started\n");

        EXPECT_EQ(pwned_files(dir.path()), std::vector<std::string>{});
    }
}

TEST(PowerShellRun, ScriptsDoTheirWorkWhateverTheNames) {
    REQUIRE_PWSH();
    // Four names at a time: each starts pwsh four times.
    std::vector<std::thread> workers;
    std::atomic<std::size_t> next = 0;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&] {
            for (std::size_t i; (i = next++) < kHostileNames.size();) {
                const auto& [label, name] = kHostileNames[i];
                // past a Linux file name's 255 bytes with its suffixes
                if (name.size() <= 200) run_every_script(label, name);
            }
        });
    for (auto& worker : workers) worker.join();
}

// A copy that fails leaves the old bundle as it was, and nothing of the new one.
TEST(PowerShellRun, AFailedCopyKeepsTheOldBundle) {
    REQUIRE_PWSH();
    krl::test::ScratchDir dir;
    const auto p = paths_for(dir.path(), "v");
    make_bundle(p.bundle, "old");
    const auto script = krl::powershell_inner_script(
        krl::powershell_copy_script(p.bundle, p.folder, dir / "missing.vst3", p.aside, p.incoming));
    const auto run = run_script(script, dir.path());
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(moduleinfo_of(p.bundle), "old");
    EXPECT_FALSE(fs::exists(p.aside));
    EXPECT_FALSE(fs::exists(p.incoming));

    // Leftovers of an earlier run at both temporary names are cleared, a first copy makes the folder.
    make_bundle(dir / "stage" / "v.vst3", "new");
    write_file(p.aside / "junk", "x");
    write_file(p.incoming / "junk", "x");
    const auto fresh = dir / "first" / "v.vst3";
    for (const auto& [bundle, aside, incoming] :
         {std::tuple{p.bundle, p.aside, p.incoming}, std::tuple{fresh, dir / "first" / ".a", dir / "first" / ".n"}}) {
        const auto ok = run_script(krl::powershell_inner_script(krl::powershell_copy_script(
                                       bundle, bundle.parent_path(), dir / "stage" / "v.vst3", aside, incoming)),
                                   dir.path());
        EXPECT_EQ(ok.status, 0) << ok.err;
        EXPECT_EQ(moduleinfo_of(bundle), "new");
        EXPECT_FALSE(fs::exists(aside));
        EXPECT_FALSE(fs::exists(incoming));
    }
}

// The removal, and the grant's removal of a same-named bundle, take a link for a link: the
// bundle itself a link, or a link inside it, and what it points to stays whole.
TEST(PowerShellRun, RemovalNeverEntersALink) {
    REQUIRE_PWSH();
    krl::test::ScratchDir dir;
    make_bundle(dir / "build", "keep");
    write_file(dir / "build" / "readonly", "x");
    fs::permissions(dir / "build" / "readonly", fs::perms(0444));
    fs::create_directory_symlink(dir / "build", dir / "linked.vst3");
    make_bundle(dir / "holds-link.vst3", "bundle");
    fs::create_directory_symlink(dir / "build", dir / "holds-link.vst3" / "Contents" / "inner");
    fs::create_symlink(dir / "build" / "readonly", dir / "holds-link.vst3" / "file-link");
    write_file(dir / "holds-link.vst3" / "ro", "x");
    fs::permissions(dir / "holds-link.vst3" / "ro", fs::perms(0444));
    for (const char* bundle : {"linked.vst3", "holds-link.vst3"}) {
        const auto run = run_script(krl::powershell_inner_script(krl::powershell_remove_script(dir / bundle)), dir.path());
        EXPECT_EQ(run.status, 0) << bundle << ": " << run.err;
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / bundle))) << bundle;
        EXPECT_EQ(moduleinfo_of(dir / "build"), "keep") << bundle;
        EXPECT_TRUE(fs::exists(dir / "build" / "readonly")) << bundle;
    }

    // The grant replaces a same-named bundle in the folder that is a link.
    const auto folder = dir / "root" / "Kavrel Audio";
    make_bundle(dir / "root" / "a.vst3", R"({"Vendor": "Kavrel"})");
    fs::create_directories(folder);
    fs::create_directory_symlink(dir / "build", folder / "a.vst3");
    const auto bin = icacls_standin(dir / "bin", 0);
    const auto run = run_script(krl::powershell_inner_script(krl::powershell_grant_script(folder, "S-1-5-18")),
                                dir.path(), bin);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(moduleinfo_of(folder / "a.vst3"), R"({"Vendor": "Kavrel"})");
    EXPECT_EQ(moduleinfo_of(dir / "build"), "keep");
}

TEST(PowerShellRun, AFailingIcaclsFailsTheGrant) {
    REQUIRE_PWSH();
    krl::test::ScratchDir dir;
    const auto bin = icacls_standin(dir / "bin", 5);
    const auto run = run_script(
        krl::powershell_inner_script(krl::powershell_grant_script(dir / "root" / "Kavrel Audio", "S-1-5-18")),
        dir.path(), bin);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(fs::is_directory(dir / "root" / "Kavrel Audio"));
}

// The outer script, with Start-Process failing as it does when the user answers No: the

// The installer's starter as an update runs it (through the program's own way of starting
// it and reading its first line): it says "started" once the installer runs, waits for it,
// then starts the window itself, once and only after the installer ended, and leaves the
// installer's reason in the note (none, and the installer removed, when it succeeded). The
// next krl shows that note once. An installer that cannot be started is said so at once, and
// nothing else happens.
TEST(PowerShellRun, TheStarterWaitsThenRestartsTheWindowAndLeavesTheReason) {
    REQUIRE_PWSH();
    krl::test::ScratchDir dir;
    krl::test::EnvGuard env;
    krl::test::use_runtime_dir(env, dir / "run");
    const fs::path update_folder = dir / "run" / "kavrel-plugins-manager-update";
    fs::create_directories(update_folder);
    fs::permissions(dir / "run", fs::perms::owner_all);
    fs::permissions(update_folder, fs::perms::owner_all);
    struct Case {
        int code;
        fs::path folder, installer, note, window;
        std::string said;
    };
    std::vector<Case> cases;
    for (int code : {0, 2, 3, 4, 6, 9}) {
        Case c{code};
        // The last case leaves its note where krl looks for it.
        c.folder = code == 9 ? update_folder : dir / ("case-" + std::to_string(code));
        fs::create_directories(c.folder);
        c.installer = c.folder / "Kavrel-Plugins-Manager-setup";
        c.note = c.folder / "update-failed";
        c.window = dir / ("window-" + std::to_string(code));
        write_program(c.installer, "#!/bin/sh\nsleep 0.5\ntouch \"$0.ended\"\nexit " + std::to_string(code) + "\n");
        write_program(c.window, "#!/bin/sh\nif [ -e '" + c.installer.string() +
                                    ".ended' ]; then echo after; else echo before; fi >> \"$0.log\"\n");
        cases.push_back(std::move(c));
    }
    auto start = [](const fs::path& installer, const fs::path& note, const fs::path& window, std::string& said) {
        return krl::platform::start_detached_until_line(
            kPwsh, {"-NoProfile", "-NonInteractive", "-EncodedCommand",
                    krl::encode_command(krl::installer_start_script(installer, note, window))},
            said);
    };
    for (auto& c : cases) EXPECT_FALSE(start(c.installer, c.note, c.window, c.said));
    for (auto& c : cases) {
        SCOPED_TRACE("exit code " + std::to_string(c.code));
        EXPECT_EQ(c.said, "started");
        const fs::path log = c.window.string() + ".log";
        for (int i = 0; i < 400 && !fs::exists(log); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(fs::exists(log) ? read_file(log) : "", "after\n");
        if (c.code == 0) {
            EXPECT_FALSE(fs::exists(c.note));
            EXPECT_FALSE(fs::exists(c.installer));
        } else {
            EXPECT_EQ(fs::exists(c.note) ? read_file(c.note) : "", krl::installer_failure_text(c.code) + "\n");
            EXPECT_TRUE(fs::exists(c.installer));
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(c.folder), fs::directory_iterator()), c.code == 0 ? 1 : 3)
            << "only the installer, its mark and the note (no part of a note) are left";
    }
    EXPECT_EQ(krl::installer_failure_text(9), "the installation failed (the installer ended with code 9)");
    const auto krl = krl::test::built_program("krl").string();
    EXPECT_EQ(krl::test::run_program({krl, "invoke", "update_note"}).out,
              nlohmann::json(krl::installer_failure_text(9)).dump() + "\n");
    EXPECT_EQ(krl::test::run_program({krl, "invoke", "update_note"}).out, "null\n");

    // No such installer: the first line says so, and no window is started, no note written.
    std::string said;
    const fs::path window = dir / "window-none";
    EXPECT_FALSE(start(dir / "no-such-setup", dir / "note-none", window, said));
    EXPECT_TRUE(said.starts_with(krl::kInstallerNotStarted)) << said;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(dir / "note-none"));
    EXPECT_FALSE(fs::exists(window.string() + ".log"));
}

// PowerShell that ran it ends with a code other than 0, and the operation that asked fails
// with the refusal text. pwsh on Linux has no -Verb RunAs, so its Start-Process fails there
// for every program; a program that is not there fails it on any system.
TEST(PowerShellRun, AFailedStartIsARefusal) {
    REQUIRE_PWSH();
    krl::test::ScratchDir dir;
    make_bundle(dir / "v.vst3", "keep");
    const std::string script = krl::powershell_remove_script(dir / "v.vst3");
    for (const fs::path& started : {kPwsh, dir / "no-such-powershell.exe"}) {
        const auto run = krl::test::run_program({kPwsh.string(), "-NoProfile", "-NonInteractive", "-EncodedCommand",
                                                 krl::encode_command(krl::powershell_outer_script(script, started))});
        EXPECT_EQ(run.status, 1) << started << ": " << run.err;
    }
    try {
        krl::run_elevated(krl::powershell_command_line(script, kPwsh), dir.path());
        ADD_FAILURE() << "the refused start read as success";
    } catch (const krl::CommandError& e) {
        EXPECT_EQ(std::string(e.what()), "Linux did not let the plug-in into " + dir.path().string() +
                                             " (administrator rights not given, or a DAW holds the plug-in: close it "
                                             "and try again)");
    }
    EXPECT_EQ(moduleinfo_of(dir / "v.vst3"), "keep");
}

}  // namespace
