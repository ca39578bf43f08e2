// Catalogue records read and written through JSON values: the plain reference that the
// program's one-pass catalogue reader is held to, and releases as JSON objects for the
// arguments and answers that tests build. Tests and fuzzing only.
#pragma once
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "manager/catalogue/catalogue.hpp"
#include "manager/base/release.hpp"

namespace krl {

// The products of a "/v1/products" answer, with this platform's releases; installed
// versions are left empty. Malformed parts shorten the records and never fail.
std::vector<Product> read_catalogue(const nlohmann::json& answer, std::string_view platform);

// The release as a JSON object whose members come out in ascending byte order:
// created, notes, platform, sha256, signature, size, url, version.
nlohmann::json release_to_json(const Release& release);

}  // namespace krl
