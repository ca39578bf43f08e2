// What a folder holds, entry by entry, for the tests that check a failed or killed run
// changed nothing, or that a bundle is exactly one version.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace krl::test {

// Every entry below `folder` by its path relative to it: a file as the SHA-256 of its bytes,
// a folder as "folder", a link (not followed) as "-> target". Empty when `folder` does not
// exist; throws std::filesystem::filesystem_error when it cannot be read.
std::map<std::string, std::string> folder_snapshot(const std::filesystem::path& folder);

// `size` bytes that do not compress, so that an archive is as large as what it holds; each
// seed gives other bytes, the same ones every time.
std::string noise(std::size_t size, std::uint64_t seed = 0);

}  // namespace krl::test
