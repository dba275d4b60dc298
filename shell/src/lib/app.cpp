// Placeholder entry until the window shell lands: resolves the layout and opens the log.
#include "lib/app.h"

#include <cstdio>
#include <cstdlib>

#include "lib/layout.h"
#include "state/logger.h"

namespace orvessa {

void run_app(int, char**, BuildSwitches switches) {
    auto resolved = resolve_layout(system_app_dirs(), project_dir(), switches.packaged, switches.use_build);
    if (!resolved) {
        std::fprintf(stderr, "Varnholt Orvessa could not start: %s\n", resolved.error().c_str());
        std::exit(1);
    }
    auto logger = Logger::open(resolved->layout.desktop_log);
    if (!logger) {
        std::fprintf(stderr, "Varnholt Orvessa could not start: %s\n", logger.error().c_str());
        std::exit(1);
    }
    (*logger)->log("supervisor", "desktop 0.1.0");
    std::exit(0);
}

}  // namespace orvessa
