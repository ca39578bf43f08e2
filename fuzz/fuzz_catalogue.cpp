// The release and catalogue readers take the server's answer as it comes. Any bytes must be
// read without a crash, the one-pass catalogue reader must fail on the same texts and give
// exactly the records of the reader over the parsed value, and every record read must come
// out as JSON that reads back to the same record.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "manager/catalogue/catalogue.hpp"
#include "manager/catalogue/catalogue_reader.hpp"
#include "manager/base/release.hpp"
#include "support/catalogue_records.hpp"
#include "manager/text/json_reading.hpp"
#include "manager/update/app_release.hpp"
#include "platform/platform.hpp"

namespace {

void check_release_round_trip(const krl::Release& release) {
    // The page receives the record in either member order and hands it back to `install`.
    auto again = krl::read_release(krl::parse_json_marking_repeats(krl::release_to_json(release).dump()));
    if (!again || !(*again == release)) std::abort();
    auto ordered = krl::read_release(krl::parse_json_marking_repeats(krl::app_release_to_json(release).dump()));
    if (!ordered || !(*ordered == release)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string_view platform = krl::platform::platform_name();

    std::optional<nlohmann::json> value;
    try {
        value = krl::parse_json_marking_repeats(text);
    } catch (const nlohmann::json::exception&) {
    }
    std::optional<std::vector<krl::Product>> one_pass;
    try {
        one_pass = krl::read_catalogue_text(text, platform);
    } catch (const nlohmann::json::exception&) {
    }
    // Both readers agree on what is JSON and on what it holds.
    if (value.has_value() != one_pass.has_value()) std::abort();
    if (!value) return 0;
    const auto products = krl::read_catalogue(*value, platform);
    if (products != *one_pass) std::abort();

    for (const auto& product : products)
        for (const auto& release : product.history) {
            if (release.platform != platform) std::abort();
            check_release_round_trip(release);
        }
    // The command's text is JSON with one record per product, in order.
    const auto answer = nlohmann::json::parse(krl::products_text("someone@example.com", products));
    const auto& listed = answer.at("products");
    if (listed.size() != products.size()) std::abort();
    for (std::size_t i = 0; i < products.size(); ++i) {
        if (listed[i].at("id") != products[i].id || listed[i].at("name") != products[i].name) std::abort();
        if (listed[i].at("history").size() != products[i].history.size()) std::abort();
    }

    // The value read as one release (the `install` argument) and as the manager's releases.
    if (auto release = krl::read_release(*value)) check_release_round_trip(*release);
    for (std::string_view running : {"0.4.10", "0", ""}) {
        if (auto newest = krl::newest_app_release(*value, running)) {
            if (!krl::is_newer_version(newest->version, running) || newest->platform != platform) std::abort();
            check_release_round_trip(*newest);
        }
    }
    return 0;
}
