#include "support/folder_snapshot.hpp"

#include "support/digest.hpp"
#include "support/test_support.hpp"

namespace krl::test {

namespace fs = std::filesystem;

std::map<std::string, std::string> folder_snapshot(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    if (!fs::exists(folder)) return entries;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
        std::string what = "folder";
        if (it->is_symlink()) what = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file()) what = sha256_hex(read_file(it->path()));
        entries[fs::relative(it->path(), folder).string()] = what;
    }
    return entries;
}

std::string noise(std::size_t size, std::uint64_t seed) {
    // xorshift64: fast, and far from anything a compressor finds a pattern in.
    std::string bytes(size, '\0');
    std::uint64_t x = 88172645463325252ull ^ (seed * 0x9E3779B97F4A7C15ull);
    for (auto& c : bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    return bytes;
}

}  // namespace krl::test
