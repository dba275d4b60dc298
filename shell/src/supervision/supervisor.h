#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "log/logger.h"
#include "supervision/service.h"

namespace orvessa {

inline constexpr const char* STARTUP_CANCELLED = "Startup was cancelled.";

// Starts services in list order and stops the started ones in reverse, once.
class Supervisor {
public:
    Supervisor(std::vector<std::shared_ptr<Service>> services, std::shared_ptr<Logger> logger);

    // Runs on the startup worker. On a failed start everything started so far is stopped.
    Status start_all();
    // Any thread, any number of times, also while start_all() runs.
    void stop_all();
    bool cancelled() const { return cancelled_.load(); }

private:
    const std::vector<std::shared_ptr<Service>> services_;
    std::shared_ptr<Logger> logger_;
    std::mutex started_mutex_;
    std::vector<std::shared_ptr<Service>> started_;
    std::mutex stop_lock_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace orvessa
