#pragma once
// Process entry: builds the application, runs its event loop and ends the process.
#include <functional>
#include <string>
#include <vector>

#include "desktop/shell_app.h"
#include "desktop/startup.h"

namespace orvessa {

// Fixed when the shell is built; main.cpp is the only place that sets them.
struct BuildSwitches {
    bool packaged = false;
    bool use_build = false;
};

// Does not return: the event loop ends the process.
[[noreturn]] void run_app(int argc, char** argv, BuildSwitches switches);

// What a run is given besides the switches: the body of its startup worker (the startup sequence in the real
// program) and an optional listener for finished page loads.
struct RunHooks {
    std::function<void(StartupInputs)> startup;
    PageLoadListener page_loaded;
};

// run_app with its parts supplied; test and benchmark programs drive the real shell through it.
[[noreturn]] void run_app_with(int argc, char** argv, BuildSwitches switches, RunHooks hooks);

// A seed run: some argument (the program's name aside) is exactly "--seed".
bool is_seed_run(const std::vector<std::string>& arguments);

}  // namespace orvessa
