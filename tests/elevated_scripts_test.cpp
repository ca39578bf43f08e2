// The scripts run with administrator rights: the PowerShell texts as Windows receives them,
// the reading of whoami's answer, and the Linux scripts run for real under /bin/sh.
#include <gtest/gtest.h>
#include <thread>
#include <chrono>
#include <algorithm>
#include <sstream>
#include <openssl/evp.h>

#include "manager/base/command_error.hpp"
#include "manager/system/elevated_scripts.hpp"
#include "manager/install/plugin_folders.hpp"
#include "manager/text/unicode_text.hpp"
#include "platform/platform.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using krl::test::read_file;
using krl::test::write_file;

// Reverses what PowerShell's -EncodedCommand expects: base64 over UTF-16LE text. EVP_DecodeBlock
// turns each four characters into three bytes and counts '=' padding as zero bytes, so one byte is
// dropped for each '='. "QQA=" decodes to three bytes, loses one, and the remaining 41 00 is "A".
std::string decode_command(const std::string& encoded) {
    std::string bytes(encoded.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                            reinterpret_cast<const unsigned char*>(encoded.data()), static_cast<int>(encoded.size()));
    std::size_t pad = 0;
    for (auto it = encoded.rbegin(); it != encoded.rend() && *it == '='; ++it) ++pad;
    bytes.resize(static_cast<std::size_t>(n) - pad);
    // UTF-16LE to UTF-8 (the scripts hold no unpaired surrogates).
    std::string out;
    // Each turn reads one 16-bit unit, low byte first. The casts to unsigned char matter: a plain
    // char from 0x80 up may be negative, and its sign bits would spoil the unit.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        char32_t c = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        if (c >= 0xD800 && c < 0xDC00 && i + 3 < bytes.size()) {
            const char32_t low = static_cast<unsigned char>(bytes[i + 2]) | (static_cast<unsigned char>(bytes[i + 3]) << 8);
            // A pair of surrogates carries ten bits in each half. D83D DE00 gives 0x10000 + (0x3D
            // << 10) + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            // Skips the low surrogate, on top of the loop's own step, so that it is not read again
            // as a character.
            i += 2;
        }
        krl::append_utf8(out, c);
    }
    return out;
}

// The removal every script shares: its own walk, which deletes a link as a link.
const std::string kRemoveTree =
    "function Remove-Tree([string]$Path) { $item = Get-Item -LiteralPath $Path -Force; "
    "if ($item.Attributes -band [IO.FileAttributes]::ReparsePoint) { $item.Delete(); return }; "
    "if ($item -is [IO.DirectoryInfo]) { Get-ChildItem -LiteralPath $Path -Force | "
    "ForEach-Object { Remove-Tree $_.FullName } } else { $item.Attributes = [IO.FileAttributes]::Normal }; "
    "$item.Delete() }";

TEST(PowerShellScripts, GrantCopyAndRemoveTexts) {
    const fs::path folder = "/C/Program Files/Common Files/VST3/Kavrel Audio";
    EXPECT_EQ(krl::powershell_grant_script(folder, "S-1-5-21-1-2-3-1001"),
              kRemoveTree + "\n"
              "New-Item -ItemType Directory -Force -Path '/C/Program Files/Common Files/VST3/Kavrel Audio' | Out-Null\n"
              "Get-ChildItem -LiteralPath '/C/Program Files/Common Files/VST3' -Directory -Filter '*.vst3' | "
              "ForEach-Object {\n"
              "$info = Join-Path $_.FullName 'Contents\\Resources\\moduleinfo.json'\n"
              "if ((Test-Path -LiteralPath $info) -and ((Get-Content -LiteralPath $info -Raw) -match "
              "'\"Vendor\":\\s*\"Kavrel')) {\n"
              "$to = Join-Path '/C/Program Files/Common Files/VST3/Kavrel Audio' $_.Name\n"
              "if (Test-Path -LiteralPath $to) { Remove-Tree $to }\n"
              "Move-Item -LiteralPath $_.FullName -Destination $to\n"
              "}\n"
              "}\n"
              "& icacls.exe '/C/Program Files/Common Files/VST3/Kavrel Audio' /grant '*S-1-5-21-1-2-3-1001:(OI)(CI)M' "
              "/T /Q | Out-Null\n"
              "if ($LASTEXITCODE -ne 0) { exit 1 }");
    EXPECT_EQ(krl::powershell_copy_script("/V/K/o'neil.vst3", "/V/K", "/T/o'neil.vst3", "/V/K/.o'neil.old",
                                          "/V/K/.o'neil.new"),
              kRemoveTree + "\n"
              "New-Item -ItemType Directory -Force -Path '/V/K' | Out-Null\n"
              "if (Test-Path -LiteralPath '/V/K/.o''neil.new') { Remove-Tree '/V/K/.o''neil.new' }\n"
              "try { Copy-Item -LiteralPath '/T/o''neil.vst3' -Destination '/V/K/.o''neil.new' -Recurse -Force } "
              "catch { if (Test-Path -LiteralPath '/V/K/.o''neil.new') { Remove-Tree '/V/K/.o''neil.new' }; throw }\n"
              "if (Test-Path -LiteralPath '/V/K/.o''neil.old') { Remove-Tree '/V/K/.o''neil.old' }\n"
              "if (Test-Path -LiteralPath '/V/K/o''neil.vst3') { Move-Item -LiteralPath '/V/K/o''neil.vst3' "
              "-Destination '/V/K/.o''neil.old' }\n"
              "try { Move-Item -LiteralPath '/V/K/.o''neil.new' -Destination '/V/K/o''neil.vst3' } "
              "catch { if (Test-Path -LiteralPath '/V/K/.o''neil.old') { Move-Item -LiteralPath '/V/K/.o''neil.old' "
              "-Destination '/V/K/o''neil.vst3' }; throw }\n"
              "if (Test-Path -LiteralPath '/V/K/.o''neil.old') { Remove-Tree '/V/K/.o''neil.old' }");
    EXPECT_EQ(krl::powershell_remove_script("/V/a.vst3"), kRemoveTree + "\nRemove-Tree '/V/a.vst3'");
}

// A name that is not well-formed Unicode has no exact form in a script: the script is not
// built, rather than naming another file with U+FFFD in it.
TEST(PowerShellScripts, ANameThatIsNotUnicodeIsRefused) {
#ifdef _WIN32
    const fs::path odd = fs::path(std::wstring(L"C:\\V\\a") + wchar_t(0xD800) + L"b.vst3");
    const std::string shown = "C:\\V\\a\uFFFDb.vst3";
#else
    const fs::path odd = "/V/a\xFF" "b.vst3";
    const std::string shown = "/V/a\xFF" "b.vst3";
#endif
    EXPECT_EQ(krl::path_text(odd), shown);  // error texts still name it, and never throw
    EXPECT_FALSE(krl::exact_path_text(odd));
    try {
        (void)krl::powershell_remove_script(odd);
        ADD_FAILURE() << "a script was built";
    } catch (const krl::CommandError& e) {
        EXPECT_EQ(std::string(e.what()), "cannot hand " + krl::path_text_lossy(odd) +
                                             " to PowerShell (its name is not well-formed Unicode)");
    }
    EXPECT_THROW((void)krl::powershell_copy_script("/V/b.vst3", "/V", odd, "/V/.a", "/V/.n"), krl::CommandError);
    EXPECT_THROW((void)krl::installer_start_script(odd, "/V/note", "/V/w"), krl::CommandError);
    EXPECT_THROW((void)krl::installer_start_script("/V/setup", odd, "/V/w"), krl::CommandError);
    EXPECT_THROW((void)krl::installer_start_script("/V/setup", "/V/note", odd), krl::CommandError);
}

TEST(PowerShellScripts, TheScriptTravelsEncodedTwice) {
    const std::string script = "Remove-Item -LiteralPath 'C:\\O''Neil' -Recurse -Force\n$x = \"$env:TEMP\"";
    const fs::path powershell = "C:/Windows/System32/WindowsPowerShell/v1.0/powershell.exe";
    const auto line = krl::powershell_command_line(script, powershell);
    ASSERT_EQ(line.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(line.begin(), line.begin() + 4),
              (std::vector<std::string>{krl::path_text(powershell), "-NoProfile", "-NonInteractive", "-EncodedCommand"}));
    const auto outer = decode_command(line[4]);
    EXPECT_EQ(outer, krl::powershell_outer_script(script, powershell));
    const std::string head =
        "$ErrorActionPreference = 'Stop'; try { $p = Start-Process -FilePath "
        "'C:/Windows/System32/WindowsPowerShell/v1.0/powershell.exe' -Verb RunAs -Wait -PassThru -WindowStyle Hidden "
        "-ArgumentList '-NoProfile','-NonInteractive','-ExecutionPolicy','Bypass','-EncodedCommand','";
    const std::string tail = "' } catch { exit 1 }; if ($null -eq $p) { exit 1 }; exit $p.ExitCode";
    ASSERT_EQ(outer.substr(0, head.size()), head);
    ASSERT_EQ(outer.substr(outer.size() - tail.size()), tail);
    EXPECT_EQ(outer.find('\n'), std::string::npos);
    const auto inner = outer.substr(head.size(), outer.size() - head.size() - tail.size());
    EXPECT_EQ(decode_command(inner), "$ErrorActionPreference = 'Stop'\n" + script);
}

TEST(Whoami, FindsTheSecurityIdentifier) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"\"desktop-1\\ann\",\"S-1-5-21-1-2-3-1001\"\r\n", "S-1-5-21-1-2-3-1001"},
        {"\"desktop-1\\ann\",S-1-5-21-1-2-3-1001\n", "S-1-5-21-1-2-3-1001"},
        {"  S-1-5-18  ", "S-1-5-18"},
        {"\"desktop-1\\ann\"\r\n", std::nullopt},
        {"\"a\",\"S-1-\"", "S-1-"},  // four characters are enough
        {"\"a\",\"S-1\"", std::nullopt},
        {"\"a\",\"S-1-5-21 1\"", std::nullopt},
        {"\"a\",\"S-1-5-21-ü\"", std::nullopt},
        {"\"a\",\"s-1-5-18\"", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [output, sid] : cases) EXPECT_EQ(krl::read_whoami_sid(output), sid) << output;
}

#ifndef _WIN32  // the Linux scripts need /bin/sh and setfacl
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
// Runs a Linux script as pkexec would after the user agreed: /bin/sh -c TEXT sh ARGS.
int run_sh(const krl::ShellScript& script) {
    const auto line = krl::pkexec_command_line(script);
    EXPECT_EQ(line[0], "pkexec");
    return krl::test::run_program(std::vector<std::string>(line.begin() + 1, line.end())).status;
}

// Only moduleinfo.json is written, the file a grant reads to learn the vendor. Other tests put a
// plain word such as "old" or "new" in it to tell which copy ended up where.
void make_bundle(const fs::path& bundle, const std::string& moduleinfo) {
    write_file(bundle / "Contents" / "Resources" / "moduleinfo.json", moduleinfo);
}

TEST(LinuxScripts, GrantOpensTheFolderAndGathersTheVendorsBundles) {
    krl::test::ScratchDir dir;
    const auto root = dir / "vst3";
    const auto folder = root / "Kavrel Audio";
    // The three bundles to be moved differ in how the vendor is written: with a space after the
    // colon, in other letter case, and with a line break before the value.
    make_bundle(root / "a.vst3", "{\n  \"Vendor\": \"Kavrel Audio\",\n  \"Version\": \"1\"\n}");
    make_bundle(root / "b.vst3", R"({"vendor":"KAVREL"})");
    make_bundle(root / "c.vst3", "{\"Vendor\":\n    \"Kavrel\"}");
    make_bundle(root / "other.vst3", R"({"Vendor": "Someone Else"})");
    // Has the vendor's name under another key, so a search for the bare word would wrongly take
    // it. The next entry has the right text but is a plain file, not a bundle folder.
    make_bundle(root / "named.vst3", R"({"Name": "Kavrel", "Vendor": "x"})");
    write_file(root / "file.vst3", R"("Vendor": "Kavrel")");
    // A bundle of the same name already waits in the target folder. Its extra file would survive
    // if the two were merged.
    make_bundle(folder / "a.vst3", "older copy");
    write_file(folder / "a.vst3" / "stale", "x");

    // The user is given as a number, and getfacl -n prints numbers too, so the test does not
    // depend on the account's name.
    ASSERT_EQ(run_sh(krl::sh_grant_script(folder, "65534")), 0);
    const auto acl = krl::test::run_program({"getfacl", "-pn", folder.string()});
    // The leading line break keeps this from matching inside the default:user line. That second
    // entry is the one that new files and folders inherit.
    EXPECT_NE(acl.out.find("\nuser:65534:rwx"), std::string::npos) << acl.out;
    EXPECT_NE(acl.out.find("\ndefault:user:65534:rwx"), std::string::npos) << acl.out;
    for (const char* moved : {"a.vst3", "b.vst3", "c.vst3"}) {
        EXPECT_TRUE(fs::is_directory(folder / moved)) << moved;
        EXPECT_FALSE(fs::exists(root / moved)) << moved;
    }
    EXPECT_FALSE(fs::exists(folder / "a.vst3" / "stale"));  // the bundle there was replaced
    for (const char* stays : {"other.vst3", "named.vst3", "file.vst3"}) EXPECT_TRUE(fs::exists(root / stays)) << stays;
}

// The grant runs as root: every walk over the folder's tree happens while the folder is
// closed to everyone but root (so no entry can be swapped for a link on the way), and the
// folder itself is opened last, alone, readable by everyone. A stand-in setfacl first on
// PATH records the folder's mode at each call before running the real one.
TEST(LinuxScripts, GrantWalksTheFolderOnlyWhileItIsClosed) {
    krl::test::ScratchDir dir;
    const auto root = dir / "vst3";
    const auto folder = root / "Kavrel Audio";
    make_bundle(root / "a.vst3", R"({"Vendor": "Kavrel Audio"})");
    make_bundle(folder / "old.vst3", R"({"Vendor": "Kavrel Audio"})");
    write_file(dir / "bin" / "setfacl",
               "#!/bin/sh\n"
               "for a; do last=$a; done\n"
               "case \" $* \" in *' -R '*) walk=walk;; *) walk=one;; esac\n"
               "printf '%s %s %s\\n' \"$walk\" \"$(stat -c %a \"$KRL_GRANT_FOLDER\")\" \"${last##*/}\" >> \"$KRL_SETFACL_LOG\"\n"
               "exec /usr/bin/setfacl \"$@\"\n");
    fs::permissions(dir / "bin" / "setfacl", fs::perms(0755));
    krl::test::EnvGuard env;
    env.set("PATH", (dir / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin")
        .set("KRL_GRANT_FOLDER", folder.string())
        .set("KRL_SETFACL_LOG", (dir / "setfacl.log").string());
    ASSERT_EQ(run_sh(krl::sh_grant_script(folder, "65534")), 0);
    std::istringstream lines(read_file(dir / "setfacl.log"));
    std::vector<std::string> calls;
    for (std::string line; std::getline(lines, line);) calls.push_back(line);
    // The last call stays out of the sort, so a grant that opened the folder before a walk would
    // still fail the comparison.
    std::sort(calls.begin(), calls.end() - 1);  // the walks in any order, the folder's own last
    EXPECT_EQ(calls, (std::vector<std::string>{"walk 700 a.vst3", "walk 700 old.vst3", "one 700 Kavrel Audio"}));
    // Only the bits for others are compared: once a folder has an access list, its group bits show
    // the list's mask.
    EXPECT_EQ(fs::status(folder).permissions() & (fs::perms::others_read | fs::perms::others_exec | fs::perms::others_write),
              fs::perms::others_read | fs::perms::others_exec);
}

TEST(LinuxScripts, PathsNeverChangeWhatAScriptDoes) {
    krl::test::ScratchDir dir;
    // One folder name with a dash in front, both forms of command substitution, both kinds of
    // quotes, and a semicolon followed by a command. If a script pasted it into its text instead
    // of passing it as an argument, the shell would act on it.
    const auto folder = dir / "-x $(touch pwned) `touch pwned2` 'q' \"d\" ; rm -rf .";
    make_bundle(dir / "stage" / "v.vst3", "new");
    ASSERT_EQ(run_sh(krl::sh_place_script(folder / "v.vst3", folder, dir / "stage" / "v.vst3", folder / ".v.old")), 0);
    EXPECT_EQ(read_file(folder / "v.vst3" / "Contents" / "Resources" / "moduleinfo.json"), "new");
    ASSERT_EQ(run_sh(krl::sh_remove_script(folder / "v.vst3")), 0);
    EXPECT_FALSE(fs::exists(folder / "v.vst3"));
    ASSERT_EQ(run_sh(krl::sh_grant_script(folder / "-y *", "65534")), 0);
    EXPECT_TRUE(fs::is_directory(folder / "-y *"));
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) names.push_back(e.path().filename());
    EXPECT_EQ(std::count(names.begin(), names.end(), "pwned"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "pwned2"), 0);
    // Placing copies from the stage, so the source must still be there.
    EXPECT_TRUE(fs::exists(dir / "stage" / "v.vst3"));
}

TEST(LinuxScripts, PlacingPutsTheOldBundleBackWhenTheCopyFails) {
    krl::test::ScratchDir dir;
    const auto folder = dir / "plugins";
    const auto bundle = folder / "v.vst3";
    // The waiting place lies beside the bundle, on the same file system, where a move needs no
    // copying.
    const auto aside = folder / ".v.vst3.previous-1";
    make_bundle(bundle, "old");
    make_bundle(dir / "stage" / "v.vst3", "new");

    // The copy cannot start: the source is not there.
    EXPECT_EQ(run_sh(krl::sh_place_script(bundle, folder, dir / "stage" / "missing.vst3", aside)), 1);
    // The old content is back in place, although the script reported failure with status 1.
    EXPECT_EQ(read_file(bundle / "Contents" / "Resources" / "moduleinfo.json"), "old");
    EXPECT_FALSE(fs::exists(aside));

    // A leftover of an earlier run where the old bundle waits is cleared first.
    write_file(aside / "junk", "x");
    EXPECT_EQ(run_sh(krl::sh_place_script(bundle, folder, dir / "stage" / "v.vst3", aside)), 0);
    EXPECT_EQ(read_file(bundle / "Contents" / "Resources" / "moduleinfo.json"), "new");
    EXPECT_FALSE(fs::exists(aside));

    // A first install creates the folder.
    const auto fresh = dir / "new-folder" / "v.vst3";
    // Neither the folder nor an old bundle exists here, so there is nothing to set aside.
    EXPECT_EQ(run_sh(krl::sh_place_script(fresh, fresh.parent_path(), dir / "stage" / "v.vst3", aside)), 0);
    EXPECT_TRUE(fs::exists(fresh / "Contents"));
}

// The copy script killed (with the programs it runs) at moments spread over a copy of many
// files: once the next run has settled what it left, the bundle's name holds the whole old
// bundle or the whole new one, never a part of the new one, and nothing is left beside it.
TEST(LinuxScripts, PlacingKilledAtAnyMomentLeavesOneWholeBundle) {
    krl::test::ScratchDir dir;
    const auto folder = dir / "plugins";
    const auto bundle = folder / "v.vst3";
    make_bundle(dir / "stage" / "v.vst3", "new");
    for (int i = 0; i < 400; ++i) write_file(dir / "stage" / "v.vst3" / "Contents" / ("f" + std::to_string(i)), "new");
    const auto line = krl::pkexec_command_line(
        krl::sh_place_script(bundle, folder, dir / "stage" / "v.vst3", folder / ".v.vst3.previous-999999937"));
    int outcomes[2] = {0, 0};  // old, new
    for (int trial = 0; trial < 20; ++trial) {
        krl::platform::remove_tree(folder);
        make_bundle(bundle, "old");
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::setpgid(0, 0);  // the shell and the programs it runs, killed together
            std::vector<char*> argv;
            for (std::size_t i = 1; i < line.size(); ++i) argv.push_back(const_cast<char*>(line[i].c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(trial * 3000));
        ::kill(-pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Between its two renames the old bundle waits set aside: the next run (any reader)
        // puts it back, as it removes the incoming copy of the dead shell.
        krl::settle_interrupted_changes(folder);
        const std::string version = read_file(bundle / "Contents" / "Resources" / "moduleinfo.json");
        ASSERT_TRUE(version == "old" || version == "new") << "trial " << trial << ": nothing whole at the name";
        if (version == "new") {
            EXPECT_EQ(std::distance(fs::directory_iterator(bundle / "Contents"), fs::directory_iterator()), 401)
                << "trial " << trial << ": a part of the new bundle at its name";
        } else {
            EXPECT_EQ(std::distance(fs::directory_iterator(bundle / "Contents"), fs::directory_iterator()), 1)
                << "trial " << trial;
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "trial " << trial;
        ++outcomes[version == "new"];
    }
    std::cout << "old " << outcomes[0] << ", new " << outcomes[1] << "\n";
}

TEST(LinuxScripts, RemoveTakesALinkAsALink) {
    krl::test::ScratchDir dir;
    make_bundle(dir / "build", "keep");
    fs::create_directory_symlink(dir / "build", dir / "v.vst3");
    EXPECT_EQ(run_sh(krl::sh_remove_script(dir / "v.vst3")), 0);
    // symlink_status looks at the link itself. A plain exists follows it and would also be false
    // for a link left behind after its target was deleted.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "v.vst3")));
    EXPECT_EQ(read_file(dir / "build" / "Contents" / "Resources" / "moduleinfo.json"), "keep");
}

#endif

}  // namespace
