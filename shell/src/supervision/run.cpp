#include "supervision/run.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/text.h"

namespace orvessa {

namespace {

using Clock = std::chrono::steady_clock;

// How long a program's tree may take to be gone once it has been ended.
constexpr std::chrono::seconds END_WAIT{10};

Status outcome(const ProcessHandle& handle, const Command& command, const std::string& description,
               const RunControl& control) {
    if (control.limit) {
        if (!wait_for_exit(*handle.record, *control.limit)) {
            // A hung tool must not hold the start for ever: its whole tree goes, and the user learns which.
            kill_tree_if_running(*handle.record, handle.pid);
            (void)wait_for_exit(*handle.record, END_WAIT);
            return fail(description + " (" + path_text(command.program.filename()) + ") did not finish within " +
                        std::to_string(control.limit->count()) + " seconds.");
        }
    } else {
        // No overall limit: a migration on a slow disk may take long; the hour is only the length of one wait.
        while (!wait_for_exit(*handle.record, std::chrono::hours(1))) {
        }
    }
    ExitStatus status = exit_status(*handle.record);
    if (status.state == EXIT_STATE_UNKNOWN) return fail(description + " was stopped before it finished.");
    if (status.code != 0) return fail(description + " exited with code " + std::to_string(status.code) + ".");
    return {};
}

// Standard output as read so far by its own thread, so that a program that never closes it cannot hold the
// caller past the limit.
struct Collected {
    std::mutex mutex;
    std::condition_variable done_changed;
    std::string text;
    bool done = false;
};

}  // namespace

Expected<std::string> run_for_output(const Command& command, const std::string& target,
                                     const std::string& description, const std::shared_ptr<Logger>& logger,
                                     const RunControl& control, std::size_t max_bytes) {
    const std::string program = path_text(command.program);
    auto launched = launch_hidden(command);
    if (!launched) return fail(description + " could not be launched (" + program + "): " + launched.error());
    if (logger) capture_output(logger, target, std::move(launched->stderr_pipe));
    ProcessHandle handle{std::make_shared<ExitRecord>(), launched->pid};
    watch_exit(handle.pid, handle.record);
    if (control.on_launch) control.on_launch(handle);
    auto collected = std::make_shared<Collected>();
    try {
        std::thread([collected, stream = std::move(launched->stdout_pipe), max_bytes]() mutable {
            char buffer[4096];
            for (;;) {
                long n = stream.read(buffer, sizeof buffer);
                if (n <= 0) break;
                // Read on to the end even past the limit, so that the program never blocks on a full pipe.
                std::lock_guard lock(collected->mutex);
                if (collected->text.size() < max_bytes)
                    collected->text.append(buffer,
                                           std::min(static_cast<std::size_t>(n), max_bytes - collected->text.size()));
            }
            {
                std::lock_guard lock(collected->mutex);
                collected->done = true;
            }
            collected->done_changed.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        kill_tree_if_running(*handle.record, handle.pid);
        return fail(description + " could not be launched (" + program + "): " + e.what());
    }
    if (auto ended = outcome(handle, command, description, control); !ended) return fail(ended.error());
    // The program has ended; only something it left running could still hold its output open.
    std::unique_lock lock(collected->mutex);
    collected->done_changed.wait_for(lock, END_WAIT, [&] { return collected->done; });
    return collected->text;
}

Status run_to_completion(const Command& command, const std::string& target, const std::string& description,
                         const std::shared_ptr<Logger>& logger, const RunControl& control) {
    const std::string program = path_text(command.program);
    auto handle = launch_and_watch(command, logger, target, {}, WhenItEnds::LeaveItsTree, control.tail);
    if (!handle) return fail(description + " could not be launched (" + program + "): " + handle.error());
    if (control.on_launch) control.on_launch(*handle);
    return outcome(*handle, command, description, control);
}

}  // namespace orvessa
