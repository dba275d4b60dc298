#include "lib/startup.h"

namespace orvessa {

// Filled in by the startup sequence; until then the window keeps its splash page.
void run_startup(StartupInputs) {}

}  // namespace orvessa
