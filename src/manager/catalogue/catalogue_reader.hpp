// Reading the catalogue straight from the server's answer text, without building a JSON
// value first: simdjson's on-demand parser reads it at the speed of the processor's vector
// units, and a text it does not take is read again by nlohmann's one-pass parser, whose
// failure (type and words) is the one given.
#pragma once
#include <functional>
#include <string_view>
#include <vector>

#include "manager/catalogue/catalogue.hpp"

namespace krl {

// The products of a "/v1/products" answer text, with this platform's releases; installed
// versions are left empty. Malformed parts shorten the records and never fail. Repeated
// members: the last one counts, and a release holding one is unreadable. (The tests hold
// this reader to a plain one over the parsed value, tests/support/catalogue_records.hpp.)
// Throws as parse_json_marking_repeats does when the text is not JSON or is nested deeper
// than kMaxJsonDepth (parse_error) or holds a number beyond the range of a double
// (out_of_range).
std::vector<Product> read_catalogue_text(std::string_view text, std::string_view platform);

// Where the one-pass reader puts the products as it completes them, in order. `restart`
// drops every product given so far: a later "products" member replaces an earlier one.
struct CatalogueSink {
    std::function<void(Product&&)> product;
    std::function<void()> restart;
};

// The same reading, each product handed to the sink as soon as it is complete, so that a
// catalogue of any length costs no more than one record at a time. Throws as above; the
// sink may then have received products already.
void read_catalogue_text(std::string_view text, std::string_view platform, const CatalogueSink& sink);

// The releases of this platform in the answer's top-level "releases" list (the manager's
// own releases, "/v1/app"), read as a product's releases are, in the server's order.
// Nothing when the answer is not an object or the member is not a list. Throws as above.
std::vector<Release> read_release_list_text(std::string_view text, std::string_view platform);

}  // namespace krl
