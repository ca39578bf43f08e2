// Network work stops when the program closes: downloads and server requests read the
// program's one closing state (manager/base/closing.hpp) and end within about a second
// instead of waiting for their time limits.
#pragma once
#include <string_view>

#include "manager/base/closing.hpp"

namespace krl {

// The command error text of a request or download stopped because the program is closing.
inline constexpr std::string_view kCancelledText = "cancelled: the program is closing";

// True once the program has begun to close (begin_closing). Any thread; never fails.
inline bool cancel_requested() noexcept { return is_closing(); }

}  // namespace krl
