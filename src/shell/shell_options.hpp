// The window program's command line, read by one rule on every system. The toolkit's own
// options (GTK's --display and the like) are taken out by the toolkit before this.
#pragma once
#include <optional>
#include <span>
#include <string>

namespace krl::shell {

struct ShellOptions {
    bool automation = false;                // --automation: a WebDriver may drive the window
    std::optional<std::string> data_dir;    // --data-dir DIR or --data-dir=DIR: the web data folder
};

// What the command line asks for, or why it cannot be read.
struct ParsedOptions {
    ShellOptions options;
    std::string error;  // empty when the command line was read
};

// Reads the arguments after the program's name. Fails with "--data-dir needs a folder"
// (missing or empty DIR), "unknown option \"-X\"" for any other argument that begins with
// "-", and "unexpected argument \"X\"" for anything else. Any thread.
ParsedOptions parse_shell_options(std::span<const std::string> arguments);

}  // namespace krl::shell
