// The vendor's signing tool for manager releases: make a key pair, sign a release, write a
// release's record as the server serves it; and the list of a plug-in archive's files, which
// goes into the signed catalogue's targets beside the archive.
#include <filesystem>
#include <iostream>
#include <sstream>

#include "cli/cli_support.hpp"
#include "manager/base/command_error.hpp"
#include "manager/base/tunables.hpp"
#include "manager/trust/file_list.hpp"
#include "manager/network/download.hpp"
#include "manager/text/json_text.hpp"
#include "manager/update/app_release.hpp"
#include "manager/text/hex.hpp"
#include "manager/trust/release_signature.hpp"
#include "platform/platform.hpp"
#include "platform/utf8.hpp"

namespace krl::cli {
namespace {

struct SignOptions {
    std::string key_file;
    std::string version;
    std::string platform;
    std::string sha256;
};

using tunables::kKeyFileLimit;

std::optional<UpdateKey> read_private_key(const std::string& file, std::string& error) {
    std::string text;
    // The name is UTF-8 (the program's arguments are), whatever the system's code page.
    if (auto failed = platform::read_file(utf8_path(file), text)) {
        error = "cannot read " + file + ": " + platform::os_error_text(failed);
        return std::nullopt;
    }
    auto key = text.size() <= kKeyFileLimit ? update_key_from_text(text) : std::nullopt;
    if (!key) error = file + " does not hold a private key (64 hexadecimal digits)";
    return key;
}

// The message joins its parts with colons, so a colon inside one would let two different
// releases share a signature.
bool is_message_part(const std::string& text) { return !text.empty() && text.find(':') == std::string::npos; }

int sign_release(const SignOptions& options) {
    if (!is_message_part(options.version)) return fail("the version must be given and must not hold a colon");
    if (!is_message_part(options.platform)) return fail("the platform must be given and must not hold a colon");
    auto sha = decode_hex(options.sha256);
    if (options.sha256.size() != 64 || !sha) return fail("the SHA-256 must be 64 hexadecimal digits");
    std::string error;
    auto key = read_private_key(options.key_file, error);
    if (!key) return fail(error);
    try {
        std::cout << sign_update(*key, update_message(update_label(), options.version, options.platform,
                                                      options.sha256))
                  << "\n";
    } catch (const CommandError& e) {
        return fail(e.what());
    }
    return 0;
}

struct RecordOptions {
    SignOptions sign;
    std::string file;
    std::string url;
    std::string notes;
    std::int64_t created = 0;
};

// One release record, signed, on one line: the file's checksum and size measured here, the
// texts written by the program's JSON writer (a line break or a control character in the
// notes is escaped, never pasted in).
int release_record(RecordOptions options) {
    const auto path = utf8_path(options.file);
    const auto sha = file_sha256(path);
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (!sha || ec) return fail("cannot read " + options.file);
    if (!is_valid_utf8(options.notes) || !is_valid_utf8(options.url) || !is_valid_utf8(options.sign.version))
        return fail("the version, address and notes must be UTF-8 text");
    if (!is_message_part(options.sign.version)) return fail("the version must be given and must not hold a colon");
    if (!is_message_part(options.sign.platform)) return fail("the platform must be given and must not hold a colon");
    std::string error;
    auto key = read_private_key(options.sign.key_file, error);
    if (!key) return fail(error);
    Release release;
    release.version = options.sign.version;
    release.platform = options.sign.platform;
    release.url = options.url;
    release.sha256 = *sha;
    release.size = size;
    release.notes = options.notes;
    release.created = options.created;
    try {
        release.signature = sign_update(*key, update_message(update_label(), release.version, release.platform, *sha));
    } catch (const CommandError& e) {
        return fail(e.what());
    }
    std::cout << dump_json(app_release_to_json(release)) << "\n";
    return 0;
}

int generate_key(const std::string& private_file) {
    try {
        auto pair = generate_update_key_pair();
        const auto error = platform::create_new_file(utf8_path(private_file),
                                           encode_hex(pair.private_key) + "\n", true);
        if (platform::is_already_exists(error)) return fail(private_file + " already exists: not overwritten");
        if (error) return fail("cannot write " + private_file + ": " + platform::os_error_text(error));
        std::cout << encode_hex(pair.public_key) << "\n";
    } catch (const CommandError& e) {
        return fail(e.what());
    }
    return 0;
}

}  // namespace

void add_signing_commands(CLI::App& app, int& exit_status) {
    auto sign = std::make_shared<SignOptions>();
    auto* sr = app.add_subcommand("sign-release", "Sign a manager release; prints the signature (128 hex digits)");
    sr->add_option("--key", sign->key_file, "File with the private key (64 hex digits)")->required();
    sr->add_option("--version", sign->version, "The release's version")->required();
    sr->add_option("--platform", sign->platform, "The release's platform (windows, linux, ...)")->required();
    sr->add_option("--sha256", sign->sha256, "SHA-256 of the release file (64 hex digits)")->required();
    sr->callback([sign, &exit_status] { exit_status = sign_release(*sign); });

    auto record = std::make_shared<RecordOptions>();
    auto* rr = app.add_subcommand("release-record",
                                  "Write a signed manager release's record (one line of JSON, as /v1/app serves it)");
    rr->add_option("--key", record->sign.key_file, "File with the private key (64 hex digits)")->required();
    rr->add_option("--version", record->sign.version, "The release's version")->required();
    rr->add_option("--platform", record->sign.platform, "The release's platform (windows, linux, ...)")->required();
    rr->add_option("--file", record->file, "The release file (its SHA-256 and size go into the record)")->required();
    rr->add_option("--url", record->url, "The file's address as the record gives it")->required();
    rr->add_option("--notes", record->notes, "The release notes (any text)");
    rr->add_option("--created", record->created, "When it was made, in seconds since 1970");
    rr->callback([record, &exit_status] { exit_status = release_record(*record); });

    auto archive = std::make_shared<std::string>();
    auto* fl = app.add_subcommand("file-list",
                                  "Write the list of a plug-in archive's files (path, zip entry, size, SHA-256), one line "
                                  "of JSON, as the signed catalogue publishes it beside the archive");
    fl->add_option("--archive", *archive, "The plug-in's release archive (zip)")->required();
    fl->callback([archive, &exit_status] {
        try {
            std::cout << file_list_of_zip_file(utf8_path(*archive)) << "\n";
            exit_status = 0;
        } catch (const std::exception& e) {
            exit_status = fail(*archive + ": " + e.what());
        }
    });

    auto out = std::make_shared<std::string>();
    auto* gk = app.add_subcommand("gen-update-key",
                                  "Make a key pair for signing manager releases; prints the public key (64 hex digits)");
    gk->add_option("--out-private", *out, "New file for the private key, readable by its owner alone")->required();
    gk->callback([out, &exit_status] { exit_status = generate_key(*out); });
}

}  // namespace krl::cli
