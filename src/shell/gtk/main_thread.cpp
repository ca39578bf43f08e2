#include "shell/gtk/main_thread.hpp"

#include <glib.h>

namespace krl::shell {

void post_to_main(std::function<void()> work) {
    auto* box = new std::function<void()>(std::move(work));
    // Default priority: answers and events go ahead of redraws and idle work, so a page
    // that waits for them is not held back by painting.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        box, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> work) {
    auto* box = new std::function<void()>(std::move(work));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, guint(delay.count()),
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        box, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void drain_main() {
    // Bounded: a source that is always ready (a toolkit's repeating idle work) must not
    // keep the program from ending.
    for (int round = 0; round < 1000 && g_main_context_pending(nullptr); ++round)
        g_main_context_iteration(nullptr, FALSE);
}

}  // namespace krl::shell
