#pragma once
// An update under the running application. A package upgrade renames new program files over the ones this run
// started from, while the old programs keep running and go on reading files lazily from the new tree. The run
// notices, starts nothing more from the new files, and offers the user a restart into the new version.
//
// One start works with one build: the identity read at its beginning decides the snapshot of the data folder,
// and the migrations it applies must be that build's. An update that lands while the start is still under way
// (during a long snapshot copy, say) stops the start before anything is migrated; the next start, the new
// build's, takes its own snapshot first.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/layout.h"
#include "lib/shell_app.h"
#include "lib/shell.h"
#include "services/migrations/migration_runner.h"
#include "state/logger.h"

namespace orvessa {

inline constexpr const char* UPDATED_TITLE = "Varnholt Orvessa updated";
inline constexpr const char* UPDATED_MESSAGE = "Varnholt Orvessa has been updated. Restart to finish the update.";
inline constexpr const char* REMOVED_TITLE = "Varnholt Orvessa removed";
inline constexpr const char* REMOVED_MESSAGE =
    "Varnholt Orvessa has been removed from this computer, so quit it once your work is saved.";
inline constexpr const char* RESTART_BUTTON = "Restart";
inline constexpr const char* LATER_BUTTON = "Later";
inline constexpr const char* QUIT_BUTTON = "Quit";
// What the schema step fails with when it finds the installation changed; the user sees the prompt instead.
inline constexpr const char* CHANGED_DURING_START =
    "The installation changed while Varnholt Orvessa was starting, so nothing was migrated.";
inline constexpr std::chrono::milliseconds INSTALLATION_POLL{1000};
// How long a change may look half done (the program file gone, the app folders still there) before it counts
// as a removal all the same.
inline constexpr int SETTLE_POLLS = 10;

// What a run started from: its own program and build, and the build identities of the apps it runs (when it
// runs the built ones).
struct Installation {
    std::filesystem::path program;  // where the shell was started from
    std::string shell;              // "desktop {version}", and the program's build id: see shell_build()
    bool builds = false;
    std::filesystem::path backend_build, frontend_build;
    std::string backend_id, frontend_id;
    // The backend's migration folder as the start read it (migration_source_digest); empty when it could not be
    // read, which the schema step then reports itself.
    std::string migrations;
};

// "desktop {version}" with the version this shell was built with, and ", shell build {id}" with the first 16
// hexadecimal digits of its program's build id when it has one: two builds of one version differ there.
std::string shell_build();

// Reads the identities now; without `use_build` only the shell's own program counts.
Installation read_installation(const RuntimeLayout& layout, bool use_build);

// The build identity a data folder records: "desktop {version}, backend {id}, frontend {id}[, shell build {id}]".
// The part before the shell's build id is what earlier versions wrote.
std::string build_identity(const Installation& installation);

// Why the installation is no longer the one the run started from, or nothing while it is: the shell's own
// program file was replaced, or an app's build identity changed.
std::optional<std::string> installation_change(const Installation& started);

enum class InstallationFate { updated, removed };

// What became of a changed installation: removed when the program file is gone and so are the app folders;
// updated when the program file is there (replaced or not). A removal half done is looked at again for
// SETTLE_POLLS polls. Sleeps: never on the UI thread.
InstallationFate settled_fate(const Installation& started);

// The watch over one run's installation, shared by the watcher thread, the start and the schema step.
class UpdateWatch : public std::enable_shared_from_this<UpdateWatch> {
public:
    UpdateWatch(std::shared_ptr<App> app, std::shared_ptr<ShellState> state, Installation started,
                std::shared_ptr<Logger> logger);

    const Installation& started() const { return started_; }
    // Closed at the first change: no child starts from the changed files.
    std::shared_ptr<std::atomic<bool>> launches_closed() const { return closed_; }

    // Looks every INSTALLATION_POLL on a thread of its own until the run ends; at the first change it closes
    // the launches, logs why, and asks the user once the start is over. The thread's failure to start is the
    // only error.
    Status begin();

    // The schema step, after it read the migration folder and before it touches the database: fails with
    // CHANGED_DURING_START when the launches are closed, the installation changed, or the folder is not the one
    // the start read.
    Status check_source(const MigrationSource& source);

    // The start is over. After a change it asks the user: Restart or Later when the start succeeded, Restart or
    // Quit when it did not (nothing runs then). True when the prompt stands for the start's failure, which is
    // then not reported as an error.
    bool start_ended(bool succeeded);

private:
    enum class Phase { starting, running, ended };
    void close(const std::string& why);
    void watch();
    // True for the one caller that is to ask, when the start is in that phase.
    bool take_offer(Phase needed);
    void offer(bool running);

    const std::shared_ptr<App> app_;
    const std::shared_ptr<ShellState> state_;
    const Installation started_;
    const std::shared_ptr<Logger> logger_;
    const std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
    std::mutex mutex_;
    Phase phase_ = Phase::starting;
    bool offered_ = false;
};

}  // namespace orvessa
