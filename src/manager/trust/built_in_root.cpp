// The trusted root of this build, alone in its file so that the build setting touches
// nothing else (and a test program built with the development root links its own).
#include "manager/trust/catalogue_trust.hpp"

namespace krl::trust {
namespace {

// The root file's bytes, written by the build from KRL_TRUSTED_ROOT (empty: none).
constexpr std::string_view kBuiltInRoot =
#include "trusted_root.inc"
    ;

}  // namespace

std::optional<std::string_view> built_in_root() {
    if (kBuiltInRoot.empty()) return std::nullopt;
    return kBuiltInRoot;
}

}  // namespace krl::trust
