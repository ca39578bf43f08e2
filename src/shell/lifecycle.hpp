// The window's life, the same on every system: make the command handlers, open the
// window, run its loop, bring the page back when its web process fails, and at the end
// take the window down, stop the running calls within the grace, join the workers and
// run what they handed over. A backend (GTK, WebView2) gives only the hooks below and
// reports what happens to its window; the order, where the data-safety guarantees live,
// is written here once.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/page_calls.hpp"
#include "shell/shell.hpp"

namespace krl::shell {

// How the page stopped working.
enum class PageEnd {
    renderer_exited,        // the page's web process ended (a crash, the system's memory guard)
    renderer_unresponsive,  // the page's web process hangs
    browser_exited,         // the web view's browser process ended: the web view is unusable
};

// What a backend reports about its window. Window's thread only.
class WindowEvents {
public:
    virtual ~WindowEvents() = default;
    // A call of the program's own page (already checked to come from it, with a name and
    // JSON arguments); `answer` gets its outcome on the window's thread, once.
    virtual void call(std::string_view name, std::string args_json, PageCalls::Answer answer) = 0;
    // The page stopped working; see PageEnd.
    virtual void page_ended(PageEnd how) = 0;
    // The user asks to close the window (its close button, the desktop's close command).
    // True: the backend closes it now. False: the window stays for the moment, because the
    // page is asked first whether work still runs; the lifecycle ends the window itself
    // later (through quit) once the page agrees, does not answer in time, or the user asks
    // again.
    virtual bool close_requested() = 0;
    // The window has gone (closed by the user or the system).
    virtual void closed() = 0;
    // The web view cannot be made (at the start, or when made again): the program ends
    // with the start failure and this reason.
    virtual void failed(std::string reason) = 0;
};

// What the lifecycle asks of a window toolkit. Every hook but post() is called on the
// window's thread.
class WindowBackend {
public:
    virtual ~WindowBackend() = default;
    // True when another copy of the program already runs on this desktop and has been
    // asked to bring its window forward: this run then opens none and ends with status 0.
    // False when this is the only copy (it then answers later launches by bringing its
    // window forward) and when the desktop offers no way to tell (every run then opens a
    // window of its own). Called first, once.
    virtual bool hand_over_to_running_copy() = 0;
    // Makes the window and its web view and starts loading the start page; the backend
    // reports to `events` from then on until destroy(). The reason when it cannot.
    virtual std::optional<std::string> open(WindowEvents& events) = 0;
    // Runs the window's event loop until quit() is called.
    virtual void run_loop() = 0;
    // Makes run_loop return (soon, from within the loop, or at once when it runs not).
    virtual void quit() = 0;
    // Takes the window down, if it is still there: no event is reported after this.
    virtual void destroy() = 0;
    // Runs `work` on the window's thread. Any thread; never waits.
    virtual void post(std::function<void()> work) = 0;
    // Runs `work` on the window's thread after about `delay`, if the loop still turns then
    // (work still waiting when the window's thread stops is dropped). Window's thread only.
    virtual void post_after(std::chrono::milliseconds delay, std::function<void()> work) = 0;
    // Runs what has been posted so far (after the workers have been joined).
    virtual void drain() = 0;
    // Runs a script in the page, when the program's own page is showing.
    virtual void run_script(const std::string& script) = 0;
    // Loads the start page again in the web view (after its web process failed).
    virtual void reload() = 0;
    // Makes the web view again (after its browser process ended), loading the start page;
    // a failure is reported through WindowEvents::failed.
    virtual void recreate() = 0;
};

// What to do when the page stopped working.
enum class Recovery { reload, recreate, leave, end };

// Brings the page back after a failure, but never round and round: a page whose web
// process fails again within kPageRecoveryPause of the last reload is left as it is (the
// window stays open and can be closed), and a browser process that ends again within that
// time of the web view being made again ends the program. A page reported as hanging is
// given kHangGrace first (the reports repeat every few seconds while it hangs): a page
// that is only busy for a moment is not thrown away. Window's thread only.
class RecoveryRule {
public:
    Recovery on_page_end(PageEnd how, std::chrono::steady_clock::time_point now);

private:
    Recovery reload(std::chrono::steady_clock::time_point now);
    std::optional<std::chrono::steady_clock::time_point> last_reload_, last_recreate_;
    std::optional<std::chrono::steady_clock::time_point> hang_since_, last_hang_report_;
};

// The page's answer to a close request, through the window-only call kCloseAnswerCall
// with {"answer": ...}: "close" (nothing runs: close now), "ask" (work runs and the user is
// being asked: wait for the user's "close" or "keep"), "keep" (the user keeps the window).
// The call is the window's own, not one of the command table's: `krl invoke` has no window
// to close.
inline constexpr std::string_view kCloseAnswerCall = "answer_close";
// The event by which the page hears of a close request (payload {}).
inline constexpr std::string_view kCloseRequestEvent = "close-requested";
// How long the page has to answer a close request ("close" or "ask") before the window
// closes without it: a page that hangs or never loaded must not keep the window open.
inline constexpr std::chrono::milliseconds kCloseAnswerGrace{2000};

// The reason the program ends with when the browser process fails a second time.
inline constexpr std::string_view kBrowserEndedTwiceText = "the web view's browser process ended twice";

// The outcome of a window's run.
struct RunOutcome {
    int status = 0;       // the exit status: 0 after an orderly end, 1 after a failure
    std::string failure;  // why the window could not start or had to end; empty when none
};

// Runs the window to its end on the calling thread (the window's); when another copy of
// the program runs, brings that one's window forward instead and returns status 0. The command handlers
// are made once the page's channel exists and released before this returns; a failure to
// make them or to open the window ends the run with its reason, which the caller reports.
// When running calls do not stop within kClosingGrace of the window's end, the process
// ends here at once with the status, without waiting for them. A close request by the user
// is first put to the page (kCloseRequestEvent), which may keep the window while work runs
// and the user wants it so; a second request, a page that does not answer within
// kCloseAnswerGrace, or a page that goes meanwhile closes the window.
RunOutcome run_window(WindowBackend& backend, const HandlerFactory& make_handlers);

}  // namespace krl::shell
