// How the platform files hand a system error to their callers.
#pragma once

#include <system_error>

namespace krl::platform {

// The std::error_code of a system error number: errno on Linux, a GetLastError value on
// Windows. 0 gives the empty (successful) code.
inline std::error_code system_error(int code) { return {code, std::system_category()}; }

}  // namespace krl::platform
