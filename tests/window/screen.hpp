// What the X server shows of the program's windows, and screenshots of them kept as
// artifacts, for the window tests.
#pragma once
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace krl::test {

struct ShownWindow {
    std::string id;        // X window id, "0x..."
    std::string size;      // inner size, "WxH"
    std::string position;  // on the screen, "+X+Y"
};

// The program's windows that are shown on the X server (GTK's hidden leader window
// carries the same name and class, but is never mapped).
std::vector<ShownWindow> shown_windows();

// Asks the window to close as a desktop's close button does: the window manager's
// WM_DELETE_WINDOW message, which the toolkit turns into its close request. False when the
// X server cannot be reached.
bool ask_to_close(const std::string& window_id);

struct Screenshot {
    std::string size;  // "WxH"
    int colours = 0;   // a window that shows nothing drawn yet has one or two
};

// Takes a picture of the program's one window as the X server shows it into `file` (PNG).
// Waits (up to `limit`) for the page to be on screen: the first frame can take seconds
// where the GL shaders are compiled in software. The picture is cut from the whole screen:
// asked for the window alone, the X server leaves out the web view's drawing.
Screenshot keep_screenshot(const std::filesystem::path& file,
                           std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace krl::test
