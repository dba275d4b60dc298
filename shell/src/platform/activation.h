#pragma once
// What a launcher gives a program it starts so that the program may take the focus and end the launcher's busy
// feedback: the X11 startup id (DESKTOP_STARTUP_ID) and the Wayland activation token (XDG_ACTIVATION_TOKEN). Both
// belong to this launch alone: a child that inherited them could spend them, or end the feedback early.
#include <string>

namespace orvessa::platform {

struct Activation {
    std::string startup_id;  // X11 startup notification id; empty when the launcher gave none
    std::string token;       // Wayland activation token; empty when the launcher gave none

    bool empty() const { return startup_id.empty() && token.empty(); }
};

// At entry, while the process has one thread: takes the launcher's startup id and activation token and removes
// both from the environment, so that no child (the services, the database's tools, the browser) inherits them.
Activation take_launch_activation();

// In a launch that handed over to the running instance and opens no window of its own: ends the startup sequence
// the launcher began for it, where the display allows that without a window (X11). A Wayland token is ended only
// by activating a surface with it; the running instance does that when it presents its window.
void end_startup_sequence(const Activation& activation);

}  // namespace orvessa::platform
