#pragma once
// The shared state of one run and the operations the startup worker and the notifier use on the application.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "log/logger.h"
#include "platform/expected.h"
#include "platform/instance.h"
#include "supervision/supervisor.h"

namespace orvessa {

// One per process. `stopping` is the single gate that makes shutdown and error reporting happen once.
struct ShellState {
    std::mutex supervisor_mutex;
    std::shared_ptr<Supervisor> supervisor;  // replaced, never cleared
    std::atomic<bool> stopping{false};
    // The data folder's lock, taken by the startup worker before anything in the folder is touched and held
    // until the process ends. Written once, by that worker.
    std::shared_ptr<platform::FolderLock> data_folder_lock;
    // Set once, by the answer Restart to the update prompt: after the orderly end the updated program takes this
    // process's place.
    std::atomic<bool> restart_requested{false};
};

// Replaces the published supervisor under its lock.
void publish_supervisor(ShellState& state, std::shared_ptr<Supervisor> supervisor);
// Copies the supervisor out under the lock and stops it without holding the lock. Any thread, any number of times.
void stop_services(ShellState& state);

// The window shell's application handle; its operations may be called from any thread.
class App;

// Asks the event loop to end with the code; when the loop is already gone the process ends at once.
void request_exit(App& app, int code);
// The one way to tell the user the shell cannot go on: stderr line, stop, modal dialog, exit 1. Exactly once
// under the stopping gate. Never call it on the UI thread.
void report_fatal(App& app, ShellState& state, const std::string& title, const std::string& message);
// Has the UI thread make the web engine's kept storage now, while the services start; returns at once.
void prepare_window_storage(App& app);
// Navigates the window "main" to the address; "The window was closed." or "Could not open the app: {}". The log
// learns when that page has finished loading.
Status show_frontend(App& app, const std::string& address, std::shared_ptr<Logger> logger = nullptr);

}  // namespace orvessa
