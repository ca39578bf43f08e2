// The administrator's policy as the Linux file states it: what is fixed, what is left for
// later versions, and what makes the whole file unused rather than half applied.
#include <gtest/gtest.h>

#include "manager/system/machine_policy.hpp"

namespace krl {
namespace {

struct PolicyCase {
    const char* text;
    std::optional<bool> self_update;
    std::optional<std::string> server;
    const char* problem;  // nullptr: the policy is used
};

TEST(MachinePolicy, ReadsWhatIsFixedAndRefusesTheWholeFileOnAWrongMember) {
    const PolicyCase cases[] = {
        {R"({})", std::nullopt, std::nullopt, nullptr},
        {R"({"self_update": false})", false, std::nullopt, nullptr},
        {R"({"self_update": true, "server": "https://plugins.example.org"})", true, "https://plugins.example.org", nullptr},
        // A later version's member is not a reason to drop what this one knows.
        {R"({"self_update": false, "plugin_scope": "account"})", false, std::nullopt, nullptr},
        // Half a policy would be worse than none: a wrong member drops every member.
        {R"({"self_update": "no", "server": "https://a.example"})", std::nullopt, std::nullopt,
         "the policy /x is not used: \"self_update\" must be true or false"},
        {R"({"self_update": false, "server": ""})", std::nullopt, std::nullopt,
         "the policy /x is not used: \"server\" must be an address"},
        {R"({"self_update": false, "server": 7})", std::nullopt, std::nullopt,
         "the policy /x is not used: \"server\" must be an address"},
        {R"([false])", std::nullopt, std::nullopt, "the policy /x is not used: it is not a JSON object"},
        {R"({"self_update": false)", std::nullopt, std::nullopt, "the policy /x is not used: it is not a JSON object"},
        {"", std::nullopt, std::nullopt, "the policy /x is not used: it is not a JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto policy = parse_machine_policy(c.text, "/x");
        EXPECT_EQ(policy.source, "/x");
        EXPECT_EQ(policy.self_update, c.self_update);
        EXPECT_EQ(policy.server, c.server);
        if (c.problem) EXPECT_EQ(policy.problem, std::optional<std::string>(c.problem));
        else EXPECT_FALSE(policy.problem);
    }
}

TEST(MachinePolicy, StateMemberIsNullWithoutAPolicyAndSortedWithOne) {
    EXPECT_TRUE(machine_policy_to_json(MachinePolicy{}).is_null());
    const auto policy = parse_machine_policy(R"({"server": "https://s.example", "self_update": false})", "/etc/p.json");
    EXPECT_EQ(machine_policy_to_json(policy).dump(),
              R"({"self_update":false,"server":"https://s.example","source":"/etc/p.json"})");
    const auto refused = parse_machine_policy("nonsense", "/etc/p.json");
    EXPECT_EQ(machine_policy_to_json(refused).dump(),
              R"({"problem":"the policy /etc/p.json is not used: it is not a JSON object","source":"/etc/p.json"})");
}

}  // namespace
}  // namespace krl
