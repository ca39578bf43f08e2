#include "manager/system/elevated_scripts.hpp"

#include <initializer_list>
#include <openssl/evp.h>

#include "manager/base/command_error.hpp"
#include "manager/text/unicode_text.hpp"

namespace krl {
namespace {

std::string join_lines(std::initializer_list<std::string> lines) {
    std::string text;
    for (const auto& line : lines) {
        if (!text.empty()) text += '\n';
        text += line;
    }
    return text;
}

// A path goes into a script only as its exact name: a name that is not well-formed Unicode
// (an unpaired surrogate on Windows, stray bytes elsewhere) would reach PowerShell with
// U+FFFD in its place and name another file, so the script is never built.
std::string quoted(const std::filesystem::path& path) {
    auto text = exact_path_text(path);
    if (!text)
        throw CommandError("cannot hand " + path_text_lossy(path) +
                           " to PowerShell (its name is not well-formed Unicode)");
    return ps_quote(*text);
}

// Removes a file or folder tree as administrator and never enters a link: Windows
// PowerShell 5.1's Remove-Item -Recurse walks into a folder link and deletes what it points
// to, so the walk is the script's own, and an entry with the reparse-point attribute (a
// junction, a symbolic link) is deleted as the link itself. Read-only files are made
// writable first, as Remove-Item -Force would.
constexpr std::string_view kRemoveTreeFunction =
    "function Remove-Tree([string]$Path) { "
    "$item = Get-Item -LiteralPath $Path -Force; "
    "if ($item.Attributes -band [IO.FileAttributes]::ReparsePoint) { $item.Delete(); return }; "
    "if ($item -is [IO.DirectoryInfo]) { Get-ChildItem -LiteralPath $Path -Force | "
    "ForEach-Object { Remove-Tree $_.FullName } } "
    "else { $item.Attributes = [IO.FileAttributes]::Normal }; "
    "$item.Delete() }";

// The characters that open or close a single-quoted PowerShell string: the apostrophe and
// the four typographic single quotes (U+2018, U+2019, U+201A, U+201B) PowerShell takes for
// it. The UTF-8 form of each.
constexpr std::string_view kSingleQuotes[] = {"'", "\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A",
                                              "\xE2\x80\x9B"};

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string ps_quote(std::string_view text) {
    // Inside the string two quote characters in a row stand for the second one, so each is
    // doubled as itself and the name reads back unchanged.
    std::string quoted = "'";
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 1;
        for (auto quote : kSingleQuotes) {
            if (text.substr(i, quote.size()) == quote) {
                length = quote.size();
                quoted += quote;
                break;
            }
        }
        quoted += text.substr(i, length);
        i += length;
    }
    quoted += '\'';
    return quoted;
}

std::string encode_command(std::string_view text) {
    std::vector<unsigned char> bytes;
    bytes.reserve(text.size() * 2);
    for (char16_t unit : utf16_of(text)) {
        bytes.push_back(static_cast<unsigned char>(unit & 0xFF));
        bytes.push_back(static_cast<unsigned char>(unit >> 8));
    }
    std::string encoded(4 * ((bytes.size() + 2) / 3), '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), bytes.data(),
                                       static_cast<int>(bytes.size()));
    encoded.resize(static_cast<std::size_t>(length));
    return encoded;
}

// The reason for an exit code the setup does not give, before the code.
constexpr std::string_view kOtherFailureHead = "the installation failed (the installer ended with code ";

std::string installer_failure_text(int exit_code) {
    switch (exit_code) {
        case 1: return "the installer was cancelled; nothing was changed";
        case 2: return "there is no installed copy to update; nothing was changed";
        case 3:
            return "Kavrel Plugins Manager was still running, so the installer could not replace it; nothing was "
                   "changed";
        case 4:
            return "the Microsoft Edge WebView2 Runtime is not installed (install it from Microsoft's page, then "
                   "update again); nothing was changed";
        case 5: return "this copy is installed by its Windows Installer package (MSI): update it with the MSI";
        case 6: return "the downloaded setup is older than the installed copy; nothing was changed";
        default: return std::string(kOtherFailureHead) + std::to_string(exit_code) + ")";
    }
}

std::string installer_start_script(const std::filesystem::path& installer, const std::filesystem::path& failure_note,
                                   const std::filesystem::path& restart) {
    std::string reasons;
    for (int code = 1; code <= 6; ++code)
        reasons += std::to_string(code) + " { " + ps_quote(installer_failure_text(code)) + " } ";
    return join_lines({
        "$ErrorActionPreference = 'Stop'",
        "$installer = " + quoted(installer),
        "$note = " + quoted(failure_note),
        "$restart = " + (restart.empty() ? std::string("''") : quoted(restart)),
        // The first line tells the program that asked whether the installer runs; it stops
        // reading then, so nothing else is written.
        "function Tell([string] $line) { [Console]::Out.Write($line + \"`n\"); [Console]::Out.Flush() }",
        "try { $p = Start-Process -FilePath $installer -ArgumentList '/P','/UPDATE' -PassThru } catch {",
        "$e = $_.Exception",
        "while ($null -ne $e -and -not ($e -is [System.ComponentModel.Win32Exception])) { $e = $e.InnerException }",
        "if ($null -eq $e) { Tell '" + std::string(kInstallerNotStarted) + "1223' } else { Tell ('" +
            std::string(kInstallerNotStarted) + "' + $e.NativeErrorCode) }",
        "exit 1",
        "}",
        "if ($null -eq $p) { Tell '" + std::string(kInstallerNotStarted) + "1223'; exit 1 }",
        "Tell '" + std::string(kInstallerStarted) + "'",
        // From here on nothing may keep the manager from coming back.
        "$ErrorActionPreference = 'Continue'",
        "$p.WaitForExit()",
        "$code = $p.ExitCode",
        "if ($code -eq 0) { Remove-Item -LiteralPath $installer -Force -ErrorAction SilentlyContinue } else {",
        "$reason = switch ($code) { " + reasons + "default { " + ps_quote(kOtherFailureHead) + " + $code + ')' } }",
        "$part = $note + '.' + $PID",
        "try { [System.IO.File]::WriteAllText($part, $reason + \"`n\"); Move-Item -LiteralPath $part -Destination $note "
        "-Force -ErrorAction Stop }",
        "catch { Remove-Item -LiteralPath $part -Force -ErrorAction SilentlyContinue }",
        "}",
        "if ($restart -ne '' -and (Test-Path -LiteralPath $restart -PathType Leaf)) { Start-Process -FilePath $restart }",
    });
}

std::filesystem::path gathering_root(const std::filesystem::path& folder) {
    auto parent = folder.parent_path();
    return parent.empty() ? folder : parent;
}

std::string powershell_inner_script(std::string_view script) {
    return "$ErrorActionPreference = 'Stop'\n" + std::string(script);
}

std::string powershell_outer_script(std::string_view script, const std::filesystem::path& powershell) {
    // A refused prompt makes Start-Process fail and leaves $p empty, and "exit $null" would
    // exit with 0: every failure to start, and a missing process, ends with 1 instead.
    return "$ErrorActionPreference = 'Stop'; try { $p = Start-Process -FilePath " + quoted(powershell) +
           " -Verb RunAs -Wait -PassThru -WindowStyle Hidden "
           "-ArgumentList '-NoProfile','-NonInteractive','-ExecutionPolicy','Bypass','-EncodedCommand','" +
           encode_command(powershell_inner_script(script)) +
           "' } catch { exit 1 }; if ($null -eq $p) { exit 1 }; exit $p.ExitCode";
}

std::vector<std::string> powershell_command_line(std::string_view script, const std::filesystem::path& powershell) {
    return {path_text(powershell), "-NoProfile", "-NonInteractive", "-EncodedCommand",
            encode_command(powershell_outer_script(script, powershell))};
}

std::string powershell_grant_script(const std::filesystem::path& folder, std::string_view sid) {
    const auto f = quoted(folder);
    const auto root = quoted(gathering_root(folder));
    // The bundles are gathered first and the folder opened last: icacls walks the tree as
    // administrator while the account cannot yet change anything in it, and what was moved
    // in (which keeps its own rights) is opened too.
    return join_lines({
        std::string(kRemoveTreeFunction),
        "New-Item -ItemType Directory -Force -Path " + f + " | Out-Null",
        "Get-ChildItem -LiteralPath " + root + " -Directory -Filter '*.vst3' | ForEach-Object {",
        "$info = Join-Path $_.FullName 'Contents\\Resources\\moduleinfo.json'",
        "if ((Test-Path -LiteralPath $info) -and ((Get-Content -LiteralPath $info -Raw) -match "
        "'\"Vendor\":\\s*\"Kavrel')) {",
        "$to = Join-Path " + f + " $_.Name",
        "if (Test-Path -LiteralPath $to) { Remove-Tree $to }",
        "Move-Item -LiteralPath $_.FullName -Destination $to",
        "}",
        "}",
        "& icacls.exe " + f + " /grant '*" + std::string(sid) + ":(OI)(CI)M' /T /Q | Out-Null",
        "if ($LASTEXITCODE -ne 0) { exit 1 }",
    });
}

std::string powershell_copy_script(const std::filesystem::path& bundle, const std::filesystem::path& folder,
                                   const std::filesystem::path& source, const std::filesystem::path& aside,
                                   const std::filesystem::path& incoming) {
    const auto b = quoted(bundle);
    const auto a = quoted(aside);
    const auto n = quoted(incoming);
    // The copy is made whole under its own name first; a copy that fails part-way (a full
    // disk, a file held open) is removed and the old bundle was never touched. Only then do
    // two renames swap the bundles, and a failed second rename puts the old one back.
    return join_lines({
        std::string(kRemoveTreeFunction),
        "New-Item -ItemType Directory -Force -Path " + quoted(folder) + " | Out-Null",
        "if (Test-Path -LiteralPath " + n + ") { Remove-Tree " + n + " }",
        "try { Copy-Item -LiteralPath " + quoted(source) + " -Destination " + n +
            " -Recurse -Force } catch { if (Test-Path -LiteralPath " + n + ") { Remove-Tree " + n + " }; throw }",
        "if (Test-Path -LiteralPath " + a + ") { Remove-Tree " + a + " }",
        "if (Test-Path -LiteralPath " + b + ") { Move-Item -LiteralPath " + b + " -Destination " + a + " }",
        "try { Move-Item -LiteralPath " + n + " -Destination " + b + " } catch { if (Test-Path -LiteralPath " + a +
            ") { Move-Item -LiteralPath " + a + " -Destination " + b + " }; throw }",
        "if (Test-Path -LiteralPath " + a + ") { Remove-Tree " + a + " }",
    });
}

std::string powershell_remove_script(const std::filesystem::path& bundle) {
    return join_lines({std::string(kRemoveTreeFunction), "Remove-Tree " + quoted(bundle)});
}

std::optional<std::string> read_whoami_sid(std::string_view output) {
    constexpr std::string_view space = " \t\r\n\f\v";
    const auto first = output.find_first_not_of(space);
    if (first == std::string_view::npos) return std::nullopt;
    output = output.substr(first, output.find_last_not_of(space) - first + 1);
    if (auto comma = output.rfind(','); comma != std::string_view::npos) output = output.substr(comma + 1);
    while (!output.empty() && output.front() == '"') output.remove_prefix(1);
    while (!output.empty() && output.back() == '"') output.remove_suffix(1);
    if (output.size() < 4 || output.substr(0, 4) != "S-1-") return std::nullopt;
    for (char c : output)
        if (!is_ascii_alnum(c) && c != '-') return std::nullopt;
    return std::string(output);
}

ShellScript sh_grant_script(const std::filesystem::path& folder, std::string_view uid) {
    // $1 the VST3 folder, $2 the root to gather from, $3 the user id. Run as root: nothing
    // here walks a tree, or follows a link, while the account can change what is in it.
    const std::string text = join_lines({
        "set -e",
        "umask 022",
        "mkdir -p -- \"$1\"",
        "if [ -L \"$1\" ] || [ ! -d \"$1\" ]; then exit 1; fi",
        // Closed to everyone but root while its entries are gathered and walked, so that no
        // entry can be swapped for a link on the way; opened last.
        "chmod 0700 -- \"$1\"",
        "for bundle in \"$2\"/*.vst3; do",
        "  if [ -L \"$bundle\" ] || [ ! -d \"$bundle\" ]; then continue; fi",
        "  info=\"$bundle/Contents/Resources/moduleinfo.json\"",
        "  if [ -L \"$info\" ] || [ ! -f \"$info\" ]; then continue; fi",
        "  tr '\\r\\n' '  ' < \"$info\" | grep -qiE '\"vendor\":[[:space:]]*\"kavrel' || continue",
        "  to=\"$1/${bundle##*/}\"",
        "  if [ \"$bundle\" -ef \"$to\" ]; then continue; fi",
        "  rm -rf -- \"$to\"",
        "  mv -T -- \"$bundle\" \"$to\"",
        "done",
        // Everything in the folder (the gathered bundles too) becomes the account's to replace
        // and remove; links are skipped, never followed (-P).
        "for entry in \"$1\"/* \"$1\"/.[!.]* \"$1\"/..?*; do",
        "  if [ -e \"$entry\" ] || [ -L \"$entry\" ]; then",
        "    setfacl -R -P -m \"u:$3:rwX\" -m \"d:u:$3:rwX\" -- \"$entry\"",
        "  fi",
        "done",
        "setfacl -m \"u:$3:rwx\" -m \"d:u:$3:rwX\" -m g::r-x -m o::r-x -- \"$1\"",
    });
    return {text, {path_text(folder), path_text(gathering_root(folder)), std::string(uid)}};
}

ShellScript sh_place_script(const std::filesystem::path& bundle, const std::filesystem::path& folder,
                            const std::filesystem::path& source, const std::filesystem::path& aside) {
    // $1 the bundle's place, $2 its folder, $3 the unpacked bundle, $4 where the old one waits.
    // The copy is made and flushed under an incoming name carrying this shell's process id
    // (which recovery reads as the program's), so that the bundle's name only ever holds a
    // whole bundle: the old one, or, after two renames with it set aside between them, the
    // new one.
    const std::string text = join_lines({
        "umask 022",  // the copy is for every account on the computer
        "mkdir -p -- \"$2\" || exit 1",
        "in=\"$2/.${1##*/}.incoming-$$\"",
        "rm -rf -- \"$4\" \"$in\"",
        "if ! cp -R -- \"$3\" \"$in\"; then rm -rf -- \"$in\"; exit 1; fi",
        "sync -f -- \"$in\" 2>/dev/null || sync",
        "if [ -e \"$1\" ] || [ -L \"$1\" ]; then mv -T -- \"$1\" \"$4\" || { rm -rf -- \"$in\"; exit 1; }; fi",
        "if mv -T -- \"$in\" \"$1\"; then rm -rf -- \"$4\"; exit 0; fi",
        "rm -rf -- \"$in\"",
        "if [ -e \"$4\" ] || [ -L \"$4\" ]; then mv -T -- \"$4\" \"$1\"; fi",
        "exit 1",
    });
    return {text, {path_text(bundle), path_text(folder), path_text(source), path_text(aside)}};
}

ShellScript sh_remove_script(const std::filesystem::path& bundle) {
    return {"rm -rf -- \"$1\"", {path_text(bundle)}};
}

std::vector<std::string> pkexec_command_line(const ShellScript& script) {
    std::vector<std::string> argv = {"pkexec", "/bin/sh", "-c", script.text, "sh"};
    argv.insert(argv.end(), script.arguments.begin(), script.arguments.end());
    return argv;
}

}  // namespace krl
