// Constants of this program.
#pragma once
#include <string_view>

namespace krl {

inline constexpr std::string_view kProductName = "Kavrel Plugins Manager";
inline constexpr std::string_view kAppVersion = "0.4.10";
inline constexpr std::string_view kAppIdentifier = "com.kavrel.pluginsmanager";

}  // namespace krl
