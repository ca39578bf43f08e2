// Reading the catalogue straight from the server's answer text, without building a JSON
// value first: a large catalogue is read in one pass at the speed of the parser alone.
#pragma once
#include <string_view>
#include <vector>

#include "manager/catalogue/catalogue.hpp"

namespace krl {

// The products of a "/v1/products" answer text, with this platform's releases; installed
// versions are left empty. Malformed parts shorten the records and never fail. Repeated
// members: the last one counts, and a release holding one is unreadable. (The tests hold
// this reader to a plain one over the parsed value, tests/support/catalogue_records.hpp.)
// Throws as parse_json_marking_repeats does when the text is not JSON (parse_error) or holds
// a number beyond the range of a double (out_of_range).
std::vector<Product> read_catalogue_text(std::string_view text, std::string_view platform);

}  // namespace krl
