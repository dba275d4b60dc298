// Console control events (Ctrl-C, Ctrl-Break, closing the console, logoff, shutdown) reach the handler on the
// thread the system starts for them; every kind is treated alike and reported as handled. The handler only asks
// the application to end, which is safe from any thread.
#include <windows.h>

#include <atomic>

#include "platform/signals.h"

namespace orvessa::platform {

namespace {

std::atomic<bool> installed{false};
// Set once before the handler is registered, never changed or freed afterwards.
std::function<void()>* interrupt_handler = nullptr;

BOOL WINAPI on_console_event(DWORD) {
    (*interrupt_handler)();
    return TRUE;
}

}  // namespace

bool install_interrupt_handler(std::function<void()> handler) {
    if (installed.exchange(true)) return false;
    interrupt_handler = new std::function<void()>(std::move(handler));
    return ::SetConsoleCtrlHandler(&on_console_event, TRUE) != 0;
}

}  // namespace orvessa::platform
