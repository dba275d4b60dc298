#pragma once
// The startup sequence, run once on its own worker thread behind the splash page.
#include <memory>

#include "lib/layout.h"
#include "lib/shell.h"

namespace orvessa {

struct StartupInputs {
    std::shared_ptr<App> app;
    PortChoice ports;
    std::shared_ptr<ShellState> state;
    bool packaged = false;
    bool use_build = false;
    bool seed = false;
};

// Returns nothing: ends in show_frontend, request_exit(0) after a seed run, or one report_fatal.
void run_startup(StartupInputs inputs);

}  // namespace orvessa
