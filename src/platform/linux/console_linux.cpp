// The console program's side: its arguments and standard streams.
#include "platform/platform.hpp"

namespace krl::platform {

std::vector<std::string> command_line_arguments(int argc, char** argv) { return {argv, argv + argc}; }

void prepare_standard_streams() {}

}  // namespace krl::platform
