// Windows launches carry no startup id or activation token: the shell that starts a program lets it take the
// focus for its first window, and a second launch hands the focus on through the running instance's own rights.
#include "platform/activation.h"

namespace orvessa::platform {

Activation take_launch_activation() { return {}; }

void end_startup_sequence(const Activation&) {}

}  // namespace orvessa::platform
