// One copy of the window per desktop session: the program's identifier is held as a
// unique name on the session bus, where the copy that holds it answers the desktop's
// org.freedesktop.Application.Activate by bringing its window forward; a later launch
// calls that instead of opening a window of its own.
#pragma once
#include <gio/gio.h>

#include <functional>
#include <string>

namespace krl::shell {

// Main thread only.
class SingleInstance {
public:
    SingleInstance() = default;
    // Gives the name up.
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // True when another copy holds the name and has answered the request to show its
    // window. False when this copy now holds the name, and when there is no session bus or
    // the other copy does not answer (this copy then runs on its own, as if alone).
    // `show` runs on the main thread, from the main loop, each time a later launch asks
    // for the window, with that launch's start-up notification id (or "").
    bool other_copy_runs(std::function<void(const std::string& startup_id)> show);

    // Lets the name go now, before the program's slow end, so that a launch meanwhile
    // opens a window of its own rather than asking one that is closing.
    void release();

private:
    static void on_call(GDBusConnection*, const char* sender, const char* path, const char* interface,
                        const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                        gpointer self);

    GDBusConnection* bus_ = nullptr;
    guint object_ = 0;
    bool owner_ = false;
    std::function<void(const std::string&)> show_;
};

}  // namespace krl::shell
