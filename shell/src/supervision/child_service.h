#pragma once
// A long-lived Node.js program (the backend or the frontend) run hidden, ready once its port accepts,
// restarted a limited number of times when it ends by itself, and recorded in a pid file while it runs.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "log/logger.h"
#include "platform/expected.h"
#include "supervision/exit_notifier.h"
#include "supervision/process.h"
#include "supervision/service.h"

namespace orvessa {


struct ChildServiceConfig {
    std::string name;  // "backend" or "frontend": log target and first word of every message
    std::filesystem::path program;
    std::vector<std::string> arguments;
    std::filesystem::path working_directory;
    std::vector<std::pair<std::string, std::string>> environment;  // added to the inherited one, in order
    std::uint16_t port = 0;
    std::shared_ptr<Logger> logger;
    ExitNotifier exit_notifier;  // may be empty
    std::filesystem::path run_dir;  // the pid file is run_dir/<name>.pid
    std::chrono::milliseconds ready_timeout{std::chrono::seconds(120)};
    std::chrono::milliseconds stop_wait{std::chrono::seconds(10)};
    std::uint32_t restart_limit = 3;
    std::chrono::milliseconds restart_window{std::chrono::seconds(600)};
    // Set once the files this program is started from have changed under the running application (an update):
    // from then on the program is never launched again, and an exit ends in the notifier instead of a restart.
    // Shared by the services of one run; may be empty.
    std::shared_ptr<const std::atomic<bool>> launches_closed;
};

inline constexpr std::chrono::milliseconds READY_PROBE_INTERVAL{250};
// A line from the child ends the pause early, but a child that prints a lot is not probed more often than this.
inline constexpr std::chrono::milliseconds READY_PROBE_SHORTEST_PAUSE{20};
inline constexpr std::chrono::milliseconds READY_PROBE_TIMEOUT{1000};
// How often a restart looks whether the ended launch has let go of its port.
inline constexpr std::chrono::milliseconds PORT_RELEASE_POLL{100};

// Create with std::make_shared: the watch thread keeps only a weak reference, so a dropped service is never
// restarted.
class ChildService : public Service, public std::enable_shared_from_this<ChildService> {
public:
    explicit ChildService(ChildServiceConfig config);
    ChildService(const ChildService&) = delete;
    ChildService& operator=(const ChildService&) = delete;

    std::string name() const override;
    // Launches the program and returns once its port accepts a connection, or with the reason it did not.
    Status start() override;
    // Ends the whole process tree; always succeeds.
    Status stop() override;

    const std::filesystem::path& pid_file() const { return pid_file_; }
    // The process of the most recent launch, if any.
    std::optional<ProcessHandle> current_process();

private:
    // One per launch, shared with that launch's watch thread.
    struct RunState {
        std::mutex mutex;
        std::uint32_t state = EXIT_STATE_RUNNING;
        std::int32_t code = 0;
        bool ready = false;
    };

    // Ends the tree of one launch and removes the pid file; nothing when that launch has already ended.
    void end_launch(const ProcessHandle& handle);
    void restart_policy(bool has_code, std::int32_t code);
    void restart(bool has_code, std::int32_t code);
    void wait_for_port_release();
    void notify(bool has_code, std::int32_t code);
    void log(const std::string& line);
    bool launches_closed() const;

    const ChildServiceConfig config_;
    const std::filesystem::path pid_file_;

    std::mutex slot_mutex_;
    std::optional<ProcessHandle> slot_;
    std::mutex run_mutex_;
    std::shared_ptr<RunState> run_;
    std::mutex history_mutex_;
    std::vector<std::chrono::steady_clock::time_point> restart_history_;
    std::atomic<bool> stopping_{false};
};

}  // namespace orvessa
