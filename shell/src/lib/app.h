#pragma once
// Process entry: builds the application, runs its event loop and ends the process.

namespace orvessa {

// Fixed when the shell is built; main.cpp is the only place that sets them.
struct BuildSwitches {
    bool packaged = false;
    bool use_build = false;
};

// Does not return: the event loop ends the process.
[[noreturn]] void run_app(int argc, char** argv, BuildSwitches switches);

}  // namespace orvessa
