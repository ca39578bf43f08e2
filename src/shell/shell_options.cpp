#include "shell/shell_options.hpp"

#include <string_view>

namespace krl::shell {

ParsedOptions parse_shell_options(std::span<const std::string> arguments) {
    ParsedOptions parsed;
    constexpr std::string_view kDataDir = "--data-dir";
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--automation") {
            parsed.options.automation = true;
        } else if (argument == kDataDir || argument.starts_with("--data-dir=")) {
            std::string folder;
            if (argument != kDataDir) folder = argument.substr(kDataDir.size() + 1);
            else if (i + 1 < arguments.size()) folder = arguments[++i];
            if (folder.empty()) {
                parsed.error = "--data-dir needs a folder";
                return parsed;
            }
            parsed.options.data_dir = std::move(folder);
        } else if (argument.starts_with("-")) {
            parsed.error = "unknown option \"" + argument + "\"";
            return parsed;
        } else {
            parsed.error = "unexpected argument \"" + argument + "\"";
            return parsed;
        }
    }
    return parsed;
}

}  // namespace krl::shell
