// The console program's side: its arguments, standard streams and interrupts (Ctrl-C,
// SIGINT, and a polite kill, SIGTERM).
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "platform/platform.hpp"

namespace krl::platform {

std::vector<std::string> command_line_arguments(int argc, char** argv) { return {argv, argv + argc}; }

void prepare_standard_streams() {}

namespace {

// The handler only writes a byte here (all a signal handler may safely do); a thread of
// the program's own reads it and does the work.
int signal_pipe[2] = {-1, -1};

extern "C" void note_signal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const auto ignored = ::write(signal_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

void on_interrupt(std::function<void()> handler) {
    if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // The reading end waits; only the signal handler's end must never block.
    ::fcntl(signal_pipe[0], F_SETFL, 0);
    std::thread([handler = std::move(handler)] {
        char byte = 0;
        while (::read(signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
        }
        handler();  // once: later signals only fill the pipe
    }).detach();
    struct sigaction action {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

bool standard_error_is_terminal() { return ::isatty(2) == 1; }

bool interrupt_leaves_line_open() { return ::isatty(2) == 1; }

void write_standard_error(std::string_view text) {
    while (!text.empty()) {
        const auto written = ::write(2, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace krl::platform
