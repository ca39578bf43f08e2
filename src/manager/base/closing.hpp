// The program's end while commands still run: one process-wide state, set once when the
// window closes or krl is interrupted. From then on work that must not stop half-way
// (changing a plug-in's files) no longer starts, the exit waits for such work already
// under way, and network transfers stop (manager/network/cancel.hpp reads the same state);
// everything else is left to stop or be cut off after kClosingGrace.
#pragma once
#include <chrono>

#include "manager/base/tunables.hpp"

namespace krl {

// The text with which work that would change a plug-in's files refuses to start once the
// program is closing.
inline constexpr const char* kClosingText = "the program is closing";

// How long calls still running when the program begins to close have to stop before it
// ends without them (the window and krl alike).
using tunables::kClosingGrace;

// Held while a plug-in's files change: the program's exit waits until no hold is left.
// Construction throws CommandError(kClosingText) once closing has begun, so that nothing
// starts to change then. Any thread.
class ExitHold {
public:
    ExitHold();
    ~ExitHold();
    ExitHold(const ExitHold&) = delete;
    ExitHold& operator=(const ExitHold&) = delete;
};

// From now on no ExitHold can be taken and every download and server request stops.
// Any thread, and a signal handler (it only stores to a lock-free atomic); calling it
// again does nothing more. Never undone while the program runs: it is on its way out.
void begin_closing() noexcept;

// True once begin_closing has been called. Any thread; never fails.
bool is_closing() noexcept;

// Waits until no ExitHold is held (call after begin_closing, so that none comes after).
// Any thread but one that holds an ExitHold.
void wait_for_exit_holds();

// Undoes begin_closing, for a test that goes on in the same process after it. Any thread.
void withdraw_closing() noexcept;

}  // namespace krl
