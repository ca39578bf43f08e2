// The trusted root of a development build (devserver/dev-root.json), linked into the test
// programs that play such a build; it takes the place of the program's own built-in root.
#include "manager/trust/catalogue_trust.hpp"

namespace krl::trust {
namespace {

constexpr std::string_view kDevelopmentRoot =
#include "development_root.inc"
    ;

}  // namespace

std::optional<std::string_view> built_in_root() { return kDevelopmentRoot; }

}  // namespace krl::trust
