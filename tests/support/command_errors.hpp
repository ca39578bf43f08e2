#pragma once

#include <functional>
#include <string>

#include "manager/base/command_error.hpp"

namespace krl::test {

// The text of the CommandError that `call` throws, or "(no error)" when it throws none.
inline std::string command_error(const std::function<void()>& call) {
    try {
        call();
    } catch (const krl::CommandError& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace krl::test
