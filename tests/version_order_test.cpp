// Plug-in version order against the table of cases the page's own rule is held to as well.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "manager/catalogue/version_order.hpp"
#include "support/test_support.hpp"

namespace {

TEST(PluginVersionOrder, FollowsTheSharedTableOfCases) {
    const auto table = nlohmann::json::parse(krl::test::read_file(KRL_SOURCE_DIR "/tests/data/plugin_version_order.json"));
    ASSERT_FALSE(table.at("cases").empty());
    for (const auto& c : table.at("cases")) {
        const auto a = c.at(0).get<std::string>(), b = c.at(1).get<std::string>();
        EXPECT_EQ(krl::is_newer_plugin_version(a, b), c.at(2).get<bool>()) << '"' << a << "\" vs \"" << b << '"';
    }
}

}  // namespace
