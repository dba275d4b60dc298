#pragma once
// Interrupts from the terminal or the session (SIGINT, SIGTERM, SIGHUP), delivered on the UI main loop.
#include <functional>

namespace orvessa::platform {

// Calls the handler on the main loop for each interrupt. Once per process: false when already installed or
// refused.
bool install_interrupt_handler(std::function<void()> handler);

}  // namespace orvessa::platform
