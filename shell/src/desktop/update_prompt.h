#pragma once
// The question after an update or a removal under the running application, in the window: never modal over the
// page, and nothing that loses the page's unsaved input is ever the default.
#include <memory>

#include "desktop/shell.h"
#include "desktop/shell_app.h"
#include "log/logger.h"
#include "versions/update_watch.h"

namespace orvessa {

inline constexpr const char* UPDATED_TITLE = "Varnholt Orvessa updated";
inline constexpr const char* UPDATED_MESSAGE = "Varnholt Orvessa has been updated. Restart to finish the update.";
inline constexpr const char* REMOVED_TITLE = "Varnholt Orvessa removed";
inline constexpr const char* REMOVED_MESSAGE =
    "Varnholt Orvessa has been removed from this computer, so quit it once your work is saved.";
inline constexpr const char* RESTART_BUTTON = "Restart";
inline constexpr const char* LATER_BUTTON = "Later";
inline constexpr const char* QUIT_BUTTON = "Quit";

// The update watch's question, shown on the UI thread: Later or Restart while the run goes on, Quit or Restart
// when the start stopped for the update, Later or Quit after a removal (Quit alone when nothing runs).
AskAboutUpdate ask_in_window(std::shared_ptr<App> app, std::shared_ptr<ShellState> state,
                             std::shared_ptr<Logger> logger);

}  // namespace orvessa
