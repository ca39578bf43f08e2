// The program's end while commands still run. Once closing has begun, work that must not
// stop half-way (changing a plug-in's files) no longer starts, and the exit waits for
// such work already under way; everything else is left to stop or be cut off.
#pragma once

namespace krl {

// The text with which work that would change a plug-in's files refuses to start once the
// program is closing.
inline constexpr const char* kClosingText = "the program is closing";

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

// From now on no ExitHold can be taken. Any thread; calling it again does nothing more.
void begin_closing();

// True once begin_closing has been called.
bool is_closing();

// Waits until no ExitHold is held (call after begin_closing, so that none comes after).
void wait_for_exit_holds();

}  // namespace krl
