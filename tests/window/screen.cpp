#include "screen.hpp"

#include <regex>
#include <sstream>
#include <thread>

#include "support/test_support.hpp"

// Last: its macros (Success, None, Status) would clash with the headers above.
#include <X11/Xlib.h>

namespace krl::test {

std::vector<ShownWindow> shown_windows() {
    auto tree = run_program({"xwininfo", "-root", "-tree"});
    std::vector<ShownWindow> shown;
    static const std::regex line(R"re((0x[0-9a-f]+) "Kavrel Plugins Manager": \("kavrel-plugins-manager" )re");
    static const std::regex geometry(
        R"re(Absolute upper-left X:\s+(-?\d+)\s+Absolute upper-left Y:\s+(-?\d+)[\s\S]*Width: (\d+)\s+Height: (\d+)[\s\S]*Map State: IsViewable)re");
    for (std::sregex_iterator it(tree.out.begin(), tree.out.end(), line), end; it != end; ++it) {
        auto info = run_program({"xwininfo", "-id", (*it)[1].str()});
        std::smatch match;
        if (std::regex_search(info.out, match, geometry))
            shown.push_back({(*it)[1].str(), match[3].str() + "x" + match[4].str(),
                             "+" + match[1].str() + "+" + match[2].str()});
    }
    return shown;
}

bool ask_to_close(const std::string& window_id) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    const auto window = static_cast<::Window>(std::stoul(window_id, nullptr, 16));
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const Status sent = XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
    XCloseDisplay(display);
    return sent != 0;
}

Screenshot keep_screenshot(const std::filesystem::path& file, std::chrono::milliseconds limit) {
    std::filesystem::create_directories(file.parent_path());
    Screenshot shot;
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
        const auto windows = shown_windows();
        if (windows.size() != 1) return shot;
        run_program({"import", "-window", "root", "-crop", windows[0].size + windows[0].position, "+repage",
                     "png:" + file.string()});
        auto described = run_program({"identify", "-format", "%wx%h %k", file.string()});
        std::istringstream words(described.out);
        words >> shot.size >> shot.colours;
        if (shot.colours > 16) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    } while (std::chrono::steady_clock::now() < end);
    return shot;
}

}  // namespace krl::test
