// Constants of this program.
#pragma once
#include <string_view>

#include "krl_version.hpp"  // generated from the build setting KRL_VERSION

namespace krl {

inline constexpr std::string_view kProductName = "Kavrel Plugins Manager";
inline constexpr std::string_view kAppVersion = KRL_VERSION_TEXT;
inline constexpr std::string_view kAppIdentifier = "com.kavrel.pluginsmanager";

}  // namespace krl
