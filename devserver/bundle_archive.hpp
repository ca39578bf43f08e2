// Release archives of plug-ins: a zip holding the bundle folder "<id>.vst3" as the
// program unpacks and reads it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

namespace krl::devserver {

struct BundleInfo {
    std::string id;         // names the bundle folder and its binary
    std::string name;       // CFBundleName and the "Name" of moduleinfo.json
    std::string version;    // CFBundleShortVersionString and "Version"
    std::string platform;   // decides where the plug-in's binary lies inside Contents
    std::int64_t created = 0;  // the time stamp of every entry, so archives come out the same each start
};

// The digest and length of a file as the catalogue lists them.
struct FileDigest {
    std::string sha256;  // 64 lower-case hexadecimal digits
    std::uint64_t size = 0;
};

// A deflated zip of the bundle, with a small binary of made-up bytes. The same bundle
// always gives the same bytes.
std::string bundle_zip(const BundleInfo& bundle);

// A zip of the bundle with `files` files in all: its version files, a binary that stays the
// same from version to version, and files - 3 resources of `file_bytes` made-up bytes each,
// of which only the middle one changes with the version. Stored without compression, so the
// same names and sizes always give the same layout; `altered` makes up that one resource's
// bytes differently (the same size), as a server that lies about a release would serve it.
// Throws std::runtime_error for fewer than 4 files.
std::string many_files_zip(const BundleInfo& bundle, std::uint64_t files, std::uint64_t file_bytes, bool altered = false);

// A zip of the bundle with an extra resource of `payload_bytes` made-up bytes, stored
// without compression and written straight to `file`, so it can be large without being
// held in memory. Throws std::runtime_error on failure.
FileDigest write_big_bundle_zip(const BundleInfo& bundle, std::uint64_t payload_bytes, const std::filesystem::path& file);

// The SHA-256 of bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace krl::devserver
