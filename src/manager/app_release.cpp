#include "app_release.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

namespace krl {

namespace {

std::uint64_t version_piece_value(std::string_view piece) {
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return 0;
    for (char c : piece)
        if (c < '0' || c > '9') return 0;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (error != std::errc() || end != piece.data() + piece.size()) return 0;  // above 2^64-1
    return value;
}

std::vector<std::uint64_t> version_pieces(std::string_view version) {
    std::vector<std::uint64_t> pieces;
    std::size_t start = 0;
    while (true) {
        std::size_t cut = version.find_first_of(".-", start);
        pieces.push_back(version_piece_value(version.substr(start, cut - start)));
        if (cut == std::string_view::npos) break;
        start = cut + 1;
    }
    return pieces;
}

}  // namespace

bool is_newer_version(std::string_view a, std::string_view b) {
    const auto left = version_pieces(a);
    const auto right = version_pieces(b);
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        std::uint64_t x = i < left.size() ? left[i] : 0;
        std::uint64_t y = i < right.size() ? right[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

}  // namespace krl
