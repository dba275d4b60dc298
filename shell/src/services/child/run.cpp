#include "services/child/run.h"

#include <chrono>

#include "platform/text.h"

namespace orvessa {

Status run_to_completion(const Command& command, const std::string& target, const std::string& description,
                         const std::shared_ptr<Logger>& logger) {
    const std::string program = path_text(command.program);
    auto handle = launch_and_watch(command, logger, target);
    if (!handle) return fail(description + " could not be launched (" + program + "): " + handle.error());

    // No overall limit: a migration or a first initdb on a slow disk may take long; the hour is only the
    // length of one wait.
    while (!wait_for_exit(*handle->record, std::chrono::hours(1))) {
    }
    ExitStatus status = exit_status(*handle->record);
    if (status.state == EXIT_STATE_UNKNOWN) return fail(description + " was stopped before it finished.");
    if (status.code != 0) return fail(description + " exited with code " + std::to_string(status.code) + ".");
    return {};
}

}  // namespace orvessa
