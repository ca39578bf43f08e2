// The single English text with which a command fails.
#pragma once
#include <stdexcept>
#include <string>

namespace krl {

class CommandError : public std::runtime_error {
public:
    explicit CommandError(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace krl
