// Work handed from any thread to the window's main thread (the GLib default main context).
#pragma once
#include <chrono>
#include <functional>

namespace krl::shell {

// Runs `work` on the main thread: at once when called there, otherwise as soon as the
// main loop gets to it. Never waits.
void post_to_main(std::function<void()> work);

// Runs `work` on the main thread after about `delay` (dropped when the main loop never
// gets to it). Main thread only.
void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> work);

// Runs everything already handed to the main thread (used at exit, after the workers
// have been joined, so that no answer is left behind).
void drain_main();

}  // namespace krl::shell
