// Prints the update's installer starter for the paths given (installer, failure note, program
// to restart), encoded as PowerShell's -EncodedCommand takes it, so that a shell test can run
// the very script the Windows program builds with the PowerShell of the build machine.
//
//   krl-starter-script.exe INSTALLER NOTE RESTART
#include <cstdio>

#include "manager/system/elevated_scripts.hpp"
#include "manager/text/unicode_text.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: krl-starter-script INSTALLER NOTE RESTART\n", stderr);
        return 2;
    }
    // The tests pass ASCII paths, which read the same in every code page.
    const auto script = krl::installer_start_script(krl::utf8_path(argv[1]), krl::utf8_path(argv[2]),
                                                    krl::utf8_path(argv[3]));
    std::fputs((krl::encode_command(script) + "\n").c_str(), stdout);
    return 0;
}
