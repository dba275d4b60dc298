#pragma once
// An update under the running application. A package upgrade renames new program files over the ones this run
// started from, while the old programs keep running and go on reading files lazily from the new tree. The run
// notices, starts nothing more from the new files, and offers the user a restart into the new version.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "lib/layout.h"
#include "lib/shell_app.h"
#include "lib/shell.h"
#include "state/logger.h"

namespace orvessa {

inline constexpr const char* UPDATED_TITLE = "Varnholt Orvessa updated";
inline constexpr const char* UPDATED_MESSAGE = "Varnholt Orvessa has been updated. Restart to finish the update.";
inline constexpr const char* RESTART_BUTTON = "Restart";
inline constexpr const char* LATER_BUTTON = "Later";
inline constexpr std::chrono::milliseconds INSTALLATION_POLL{1000};

// What a run started from: the build identities of the apps it runs (when it runs the built ones).
struct Installation {
    bool builds = false;
    std::filesystem::path backend_build, frontend_build;
    std::string backend_id, frontend_id;
};

// Reads the identities now; without `use_build` only the shell's own program file counts.
Installation read_installation(const RuntimeLayout& layout, bool use_build);

// Why the installation is no longer the one the run started from, or nothing while it is: the shell's own
// program file was replaced, or an app's build identity changed.
std::optional<std::string> installation_change(const Installation& started);

// Looks every INSTALLATION_POLL on a thread of its own until the run ends. At the first change it closes
// `launches_closed` (no child starts from the changed files), logs why, and asks the user on the UI thread with
// UPDATED_MESSAGE: Restart ends the run in order and starts the new program in its place; Later keeps this run
// until its window closes. The thread's failure to start is the only error.
Status watch_installation(std::shared_ptr<App> app, std::shared_ptr<ShellState> state, Installation started,
                          std::shared_ptr<std::atomic<bool>> launches_closed, std::shared_ptr<Logger> logger);

}  // namespace orvessa
