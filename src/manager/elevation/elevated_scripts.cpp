#include "manager/elevation/elevated_scripts.hpp"

#include <initializer_list>
#include <openssl/evp.h>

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

std::string quoted(const std::filesystem::path& path) { return ps_quote(path_text(path)); }

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string ps_quote(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') quoted += '\'';
        quoted += c;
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

std::string installer_start_script(const std::filesystem::path& installer) {
    return "$ErrorActionPreference = 'Stop'\nStart-Process -FilePath " + ps_quote(path_text(installer)) +
           " -ArgumentList '/P','/UPDATE','/R'";
}

std::filesystem::path gathering_root(const std::filesystem::path& folder) {
    auto parent = folder.parent_path();
    return parent.empty() ? folder : parent;
}

// With Stop, a cmdlet error ends the script with a failing exit code instead of running on to the
// next line; the outer script passes that code back.
std::string powershell_inner_script(std::string_view script) {
    return "$ErrorActionPreference = 'Stop'\n" + std::string(script);
}

// Base64 holds no quote or space, so the encoded script can stand between single quotes whatever
// its own text contains.
std::string powershell_outer_script(std::string_view script) {
    return "$p = Start-Process -FilePath powershell.exe -Verb RunAs -Wait -PassThru -WindowStyle Hidden "
           "-ArgumentList '-NoProfile','-NonInteractive','-ExecutionPolicy','Bypass','-EncodedCommand','" +
           encode_command(powershell_inner_script(script)) + "'; exit $p.ExitCode";
}

// The script is encoded twice, each pass turning one ASCII character into about 2.7, so it grows
// roughly sevenfold. Keep that in mind when adding lines, as Windows limits the length of a
// command line.
std::vector<std::string> powershell_command_line(std::string_view script) {
    return {"powershell.exe", "-NoProfile", "-NonInteractive", "-EncodedCommand",
            encode_command(powershell_outer_script(script))};
}

// The sid goes into the text without ps_quote, so it must hold letters, digits and hyphens only,
// as read_whoami_sid ensures; the "*" before it tells icacls that a SID follows, not a name. The
// exit code of icacls is tested by hand because the Stop preference covers cmdlet errors, not the
// exit codes of programs.
std::string powershell_grant_script(const std::filesystem::path& folder, std::string_view sid) {
    const auto f = quoted(folder);
    const auto root = quoted(gathering_root(folder));
    // The bundles are gathered first and the folder opened last: icacls walks the tree as
    // administrator while the account cannot yet change anything in it, and what was moved
    // in (which keeps its own rights) is opened too.
    return join_lines({
        "New-Item -ItemType Directory -Force -Path " + f + " | Out-Null",
        "Get-ChildItem -LiteralPath " + root + " -Directory -Filter '*.vst3' | ForEach-Object {",
        "$info = Join-Path $_.FullName 'Contents\\Resources\\moduleinfo.json'",
        "if ((Test-Path -LiteralPath $info) -and ((Get-Content -LiteralPath $info -Raw) -match "
        "'\"Vendor\":\\s*\"Kavrel')) {",
        "$to = Join-Path " + f + " $_.Name",
        "if (Test-Path -LiteralPath $to) { Remove-Item -LiteralPath $to -Recurse -Force }",
        "Move-Item -LiteralPath $_.FullName -Destination $to",
        "}",
        "}",
        "& icacls.exe " + f + " /grant '*" + std::string(sid) + ":(OI)(CI)M' /T /Q | Out-Null",
        "if ($LASTEXITCODE -ne 0) { exit 1 }",
    });
}

// The old bundle goes first because Copy-Item onto an existing directory would put the source
// inside it.
std::string powershell_copy_script(const std::filesystem::path& bundle, const std::filesystem::path& folder,
                                   const std::filesystem::path& source) {
    const auto b = quoted(bundle);
    return join_lines({
        "if (Test-Path -LiteralPath " + b + ") { Remove-Item -LiteralPath " + b + " -Recurse -Force }",
        "New-Item -ItemType Directory -Force -Path " + quoted(folder) + " | Out-Null",
        "Copy-Item -LiteralPath " + quoted(source) + " -Destination " + b + " -Recurse -Force",
    });
}

std::string powershell_remove_script(const std::filesystem::path& bundle) {
    return "Remove-Item -LiteralPath " + quoted(bundle) + " -Recurse -Force";
}

// For "pc\ann","S-1-5-21-7-1001" and a line break, trimming drops the break, the cut after the
// last comma leaves the quoted SID, and the quotes are then stripped.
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

// The three patterns in the last loop cover plain names, dot names and names starting with two
// dots; a pattern matching nothing stays as literal text and fails the -e and -L tests. The -ef
// test keeps a bundle already in place from being deleted as its own target. Capital X grants
// search on directories without making plain files executable. Under set -e a failing setfacl ends
// the script before the folder is reopened.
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

// With -f a bundle that is already gone counts as success, whereas powershell_remove_script
// reports an error for it.
ShellScript sh_remove_script(const std::filesystem::path& bundle) {
    return {"rm -rf -- \"$1\"", {path_text(bundle)}};
}

// sh -c takes the first word after the script as $0, so the extra "sh" makes the arguments start
// at $1.
std::vector<std::string> pkexec_command_line(const ShellScript& script) {
    std::vector<std::string> argv = {"pkexec", "/bin/sh", "-c", script.text, "sh"};
    argv.insert(argv.end(), script.arguments.begin(), script.arguments.end());
    return argv;
}

}  // namespace krl
