/*
 * Brings services up on one thread while another may be taking them down. start_all and stop_all
 * share started_, guarded by started_mutex_, and cancelled_, which is never cleared: after a stop
 * or a failed start this object starts no further service.
 */
#include "supervision/supervisor.h"

namespace orvessa {

namespace {
constexpr const char* TARGET = "supervisor";
}

Supervisor::Supervisor(std::vector<std::shared_ptr<Service>> services, std::shared_ptr<Logger> logger)
    : services_(std::move(services)), logger_(std::move(logger)) {}

Status Supervisor::start_all() {
    for (const auto& service : services_) {
        {
            std::lock_guard lock(started_mutex_);
            if (cancelled_.load()) return fail(STARTUP_CANCELLED);
            // Entered before start() so that a concurrent stop_all() also stops a start under way.
            started_.push_back(service);
        }
        std::string name = service->name();
        logger_->log(TARGET, "starting " + name);
        Status result = service->start();
        if (!result) {
            logger_->log(TARGET, name + " failed to start: " + result.error());
            stop_all();
            return result;
        }
        if (cancelled_.load()) return fail(STARTUP_CANCELLED);
    }
    return {};
}

void Supervisor::stop_all() {
    // Set before the list is read: a service being added meanwhile is either found in the loop
    // below, or start_all sees the flag and does not add it.
    cancelled_.store(true);
    // A second caller waits here until the first has emptied the list, so it does not return while
    // a stop is still running.
    std::lock_guard stop_lock(stop_lock_);
    for (;;) {
        std::shared_ptr<Service> service;
        {
            std::lock_guard lock(started_mutex_);
            if (started_.empty()) break;
            service = std::move(started_.back());
            started_.pop_back();
        }
        std::string name = service->name();
        logger_->log(TARGET, "stopping " + name);
        Status result = service->stop();
        if (!result) logger_->log(TARGET, name + " failed to stop: " + result.error());
    }
}

}  // namespace orvessa
