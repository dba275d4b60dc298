#pragma once
// An update under the running application. A package upgrade renames new program files over the ones this run
// started from, while the old programs keep running and go on reading files lazily from the new tree. The run
// notices, starts nothing more from the new files, and has the user asked about a restart into the new version.
//
// One start works with one build: the identity read at its beginning decides the snapshot of the data folder,
// and the migrations it applies must be that build's. An update that lands while the start is still under way
// (during a long snapshot copy, say) stops the start before anything is migrated; the next start, the new
// build's, takes its own snapshot first.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "database/migration_runner.h"
#include "log/logger.h"
#include "platform/expected.h"
#include "versions/installation.h"

namespace orvessa {

// What the schema step fails with when it finds the installation changed; the user is asked instead.
inline constexpr const char* CHANGED_DURING_START =
    "The installation changed while Varnholt Orvessa was starting, so nothing was migrated.";

// Asks the user what to do about a changed installation; `running` is false when the start stopped for it.
using AskAboutUpdate = std::function<void(InstallationFate fate, bool running)>;

// The watch over one run's installation, shared by the watcher thread, the start and the schema step.
class UpdateWatch : public std::enable_shared_from_this<UpdateWatch> {
public:
    // `stopping` tells whether the run is ending already; `ask` is called at most once, on the watcher's
    // thread or the start's.
    UpdateWatch(Installation started, std::shared_ptr<Logger> logger, std::function<bool()> stopping,
                AskAboutUpdate ask);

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

    // The start is over. After a change it asks the user (the run going on when the start succeeded). True when
    // the question stands for the start's failure, which is then not reported as an error.
    bool start_ended(bool succeeded);

private:
    enum class Phase { starting, running, ended };
    void close(const std::string& why);
    void watch();
    // True for the one caller that is to ask, when the start is in that phase.
    bool take_offer(Phase needed);
    void offer(bool running);

    const Installation started_;
    const std::shared_ptr<Logger> logger_;
    const std::function<bool()> stopping_;
    const AskAboutUpdate ask_;
    const std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
    std::mutex mutex_;
    Phase phase_ = Phase::starting;
    bool offered_ = false;
};

}  // namespace orvessa
