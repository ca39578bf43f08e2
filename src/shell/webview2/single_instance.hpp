// One copy of the window per sign-in session: a named mutex marks the copy that runs, and a
// later launch brings that copy's window forward instead of opening another.
#pragma once
#include <windows.h>

namespace krl::shell::webview2 {

// The window's thread only.
class SingleInstance {
public:
    SingleInstance() = default;
    // Lets the mark go.
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // True when another copy runs: its window (of class `window_class`) has been restored
    // if minimised and brought to the front; a copy still starting shows its window itself.
    // False when this copy is now the one that runs, and when the mark cannot be made
    // (this copy then runs on its own, as if alone).
    bool other_copy_runs(const wchar_t* window_class);

    // Lets the mark go now, before the program's slow end, so that a launch meanwhile opens
    // a window of its own rather than finding one that is closing.
    void release();

private:
    HANDLE mark_ = nullptr;
};

}  // namespace krl::shell::webview2
