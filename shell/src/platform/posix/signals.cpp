// Interrupts reach the shell as GLib sources on the default main context, so the handler runs on the UI thread
// between events rather than inside a signal handler.
#include <glib-unix.h>

#include <atomic>
#include <csignal>

#include "platform/signals.h"

namespace orvessa::platform {

namespace {
std::atomic<bool> installed{false};

gboolean on_signal(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_CONTINUE;
}
}  // namespace

bool install_interrupt_handler(std::function<void()> handler) {
    if (installed.exchange(true)) return false;
    // Lives as long as the process: the sources are never removed.
    auto* boxed = new std::function<void()>(std::move(handler));
    bool all = true;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
        if (g_unix_signal_add(signal_number, &on_signal, boxed) == 0) all = false;
    return all;
}

}  // namespace orvessa::platform
