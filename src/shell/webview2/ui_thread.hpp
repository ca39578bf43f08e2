// Work handed from any thread to the window's thread, through a message-only window.
#pragma once
#include <chrono>
#include <functional>

namespace krl::shell::webview2 {

// Makes the receiving window; called once on the window's thread before anything is posted.
bool start_ui_thread();

// Runs `work` on the window's thread when its message loop gets to it. Never waits; work
// posted after stop_ui_thread() is dropped.
void post_to_ui(std::function<void()> work);

// Runs `work` on the window's thread after about `delay`; dropped when stop_ui_thread()
// comes first. Window's thread only.
void post_to_ui_after(std::chrono::milliseconds delay, std::function<void()> work);

// Runs what is already waiting (after the workers have been joined, so that no answer is
// left behind), then removes the receiving window.
void stop_ui_thread();

}  // namespace krl::shell::webview2
