/*
 * Orders two version texts by cutting both into pieces and comparing the pieces as numbers held in
 * digit text, so no piece can overflow an integer. The two public functions share is_newer and
 * differ just in the PieceValue function they pass. Such a function must return digits without
 * leading zeros, since is_newer compares lengths first.
 */
#include "manager/catalogue/version_order.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace krl {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A number as its decimal digits without leading zeros ("0" for zero), so that numbers of
// any length compare by length first and then as text.
std::string canonical_number(std::string_view digits) {
    const auto first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? "0" : std::string(digits.substr(first));
}

std::string leading_digits_value(std::string_view piece) {
    const auto end = std::find_if_not(piece.begin(), piece.end(), is_digit);
    return canonical_number(piece.substr(0, static_cast<std::size_t>(end - piece.begin())));
}

std::string whole_number_value(std::string_view piece) {
    if (piece.starts_with('+')) piece.remove_prefix(1);
    // all_of holds for an empty range, so an empty piece, or a lone "+", needs its own test.
    if (piece.empty() || !std::all_of(piece.begin(), piece.end(), is_digit)) return "0";
    std::string value = canonical_number(piece);
    constexpr std::string_view kLargest = "18446744073709551615";  // 2^64 - 1
    if (value.size() > kLargest.size() || (value.size() == kLargest.size() && value > kLargest)) return "0";
    return value;
}

using PieceValue = std::string (*)(std::string_view piece);

std::vector<std::string> version_pieces(std::string_view version, PieceValue value_of) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t cut = version.find_first_of(".-", start);
        // At the last piece cut is npos and substr stops at the end of the text. "1..2" gives 1,
        // 0, 2, and an empty version gives a single 0.
        pieces.push_back(value_of(version.substr(start, cut - start)));
        if (cut == std::string_view::npos) break;
        start = cut + 1;
    }
    return pieces;
}

bool is_newer(std::string_view a, std::string_view b, PieceValue value_of) {
    const auto left = version_pieces(a, value_of);
    const auto right = version_pieces(b, value_of);
    const std::string zero = "0";
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        const std::string& x = i < left.size() ? left[i] : zero;
        const std::string& y = i < right.size() ? right[i] : zero;
        // For "1.10" against "1.9" the second pieces are "10" and "9": the longer is greater,
        // where text order alone would rank "9" higher.
        if (x.size() != y.size()) return x.size() > y.size();
        if (x != y) return x > y;
    }
    return false;
}

}  // namespace

bool is_newer_plugin_version(std::string_view a, std::string_view b) { return is_newer(a, b, leading_digits_value); }

bool is_newer_version(std::string_view a, std::string_view b) { return is_newer(a, b, whole_number_value); }

}  // namespace krl
