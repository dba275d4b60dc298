#pragma once
// The command-line ways back: "--list-snapshots" and "--restore-snapshot NAME". They need no window and no
// display, and run before the application object is built.
#include <optional>
#include <string>
#include <vector>

namespace orvessa {

// The exit code when the arguments ask for one of the commands (which then ran), nothing otherwise.
std::optional<int> run_snapshot_command(const std::vector<std::string>& arguments, bool packaged, bool use_build);

}  // namespace orvessa
