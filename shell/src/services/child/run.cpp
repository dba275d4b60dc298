/*
 * Runs a child program to its end and turns the result into success or a sentence that begins with
 * the caller's description. Both ways launch the program, have its exit recorded, and then block
 * in outcome, which judges the record. run_to_completion leaves the launch to launch_and_watch,
 * while run_for_output launches the program itself so that it can collect standard output.
 */
#include "services/child/run.h"

#include <algorithm>
#include <chrono>

#include "platform/text.h"

namespace orvessa {

namespace {

Status outcome(ExitRecord& record, const std::string& description) {
    // No overall limit: a migration or a first initdb on a slow disk may take long; the hour is only the
    // length of one wait.
    while (!wait_for_exit(record, std::chrono::hours(1))) {
    }
    // The unknown state is ruled out first, so the code is judged only for the other states. A
    // code of 3 then fails with "exited with code 3."
    ExitStatus status = exit_status(record);
    if (status.state == EXIT_STATE_UNKNOWN) return fail(description + " was stopped before it finished.");
    if (status.code != 0) return fail(description + " exited with code " + std::to_string(status.code) + ".");
    return {};
}

}  // namespace

Status run_to_completion(const Command& command, const std::string& target, const std::string& description,
                         const std::shared_ptr<Logger>& logger) {
    // The empty braces become an empty std::function, which the longer overload does not call.
    return run_to_completion(command, target, description, logger, {});
}

Expected<std::string> run_for_output(const Command& command, const std::string& target,
                                     const std::string& description, const std::shared_ptr<Logger>& logger,
                                     std::size_t max_bytes) {
    const std::string program = path_text(command.program);
    auto launched = launch_hidden(command);
    if (!launched) return fail(description + " could not be launched (" + program + "): " + launched.error());
    if (logger) capture_output(logger, target, std::move(launched->stderr_pipe));
    auto record = std::make_shared<ExitRecord>();
    watch_exit(launched->pid, record);
    std::string output;
    char buffer[4096];
    for (;;) {
        // With max_bytes at 5000, two full reads keep 4096 and then 904 bytes; the rest is dropped
        // and the call can still succeed with the shortened output.
        long n = launched->stdout_pipe.read(buffer, sizeof buffer);
        if (n <= 0) break;
        // Read on to the end even past the limit, so that the program never blocks on a full pipe.
        if (output.size() < max_bytes)
            output.append(buffer, std::min(static_cast<std::size_t>(n), max_bytes - output.size()));
    }
    // Waiting comes after the pipe is drained. If the program failed, the output gathered so far
    // is discarded.
    if (auto ended = outcome(*record, description); !ended) return fail(ended.error());
    return output;
}

Status run_to_completion(const Command& command, const std::string& target, const std::string& description,
                         const std::shared_ptr<Logger>& logger, const std::function<void(std::uint32_t)>& on_launch) {
    const std::string program = path_text(command.program);
    auto handle = launch_and_watch(command, logger, target);
    if (!handle) return fail(description + " could not be launched (" + program + "): " + handle.error());
    // Called before the wait, so the caller has the pid while the program may still be running.
    if (on_launch) on_launch(handle->pid);
    return outcome(*handle->record, description);
}

}  // namespace orvessa
