/*
 * A polling thread, the start and the schema step share one atomic flag, and whichever sees a
 * change first closes the launches through it. Asking the user is a separate step that waits for
 * start_ended() to set the phase. Both the thread and start_ended() try for the question, since a
 * change can be seen before or after the start is over, and take_offer() lets one of them through.
 */
#include "versions/update_watch.h"

#include <system_error>
#include <thread>

namespace orvessa {

namespace {

constexpr const char* TARGET = "supervisor";

}  // namespace

UpdateWatch::UpdateWatch(Installation started, std::shared_ptr<Logger> logger, std::function<bool()> stopping,
                         AskAboutUpdate ask)
    : started_(std::move(started)), logger_(std::move(logger)), stopping_(std::move(stopping)), ask_(std::move(ask)) {}

Status UpdateWatch::begin() {
    try {
        // The captured pointer keeps this object alive for the detached thread, so the object must
        // already be owned by a shared_ptr.
        std::thread([self = shared_from_this()] { self->watch(); }).detach();
    } catch (const std::system_error& error) {
        return fail(std::string("The installation cannot be watched: ") + error.what());
    }
    return {};
}

void UpdateWatch::close(const std::string& why) {
    // exchange() returns the old value, so a later caller's reason is not logged.
    if (closed_->exchange(true)) return;
    logger_->log(TARGET, why + "; nothing more is started from the installation until a restart");
}

void UpdateWatch::watch() {
    for (;;) {
        std::this_thread::sleep_for(INSTALLATION_POLL);
        if (stopping_()) return;
        if (closed_->load()) break;  // the schema step saw the change first
        auto change = installation_change(started_);
        if (!change) continue;
        close(*change);
        break;
    }
    // A start still under way stops at its next step and asks then; one that failed has reported already.
    if (take_offer(Phase::running)) offer(true);
}

bool UpdateWatch::take_offer(Phase needed) {
    std::lock_guard lock(mutex_);
    if (offered_ || phase_ != needed) return false;
    offered_ = true;
    return true;
}

Status UpdateWatch::check_source(const MigrationSource& source) {
    if (auto change = installation_change(started_)) close(*change);
    else if (migration_source_digest(source) != started_.migrations)
        close("the backend's migrations changed after the start had read them");
    // Tests the flag rather than this call's own findings, so a change the watcher saw earlier
    // fails the step too.
    if (closed_->load()) return fail(CHANGED_DURING_START);
    return {};
}

bool UpdateWatch::start_ended(bool succeeded) {
    const Phase now = succeeded ? Phase::running : Phase::ended;
    {
        std::lock_guard lock(mutex_);
        // The phase is set before the flag is read: if the flag is still false below, the watcher
        // closes later and its take_offer() finds the new phase.
        phase_ = now;
    }
    // The start's own failure ("was not started: … has been updated") is the update's doing too.
    if (!closed_->load() || stopping_()) return false;
    if (take_offer(now)) offer(succeeded);
    return !succeeded;
}

void UpdateWatch::offer(bool running) {
    const InstallationFate fate = settled_fate(started_);
    if (fate == InstallationFate::removed) logger_->log(TARGET, "the installation was removed");
    else if (!running) logger_->log(TARGET, "the start stopped before anything was migrated, for the update");
    if (ask_) ask_(fate, running);
}

}  // namespace orvessa
