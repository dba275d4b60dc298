#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "log/logger.h"
#include "platform/expected.h"
#include "supervision/process.h"

namespace orvessa {

// How long a short-lived program may run, and who else may end it.
struct RunControl {
    // Past it the program's tree is ended and the run fails with "{description} ({program}) did not finish
    // within {N} seconds."; none waits as long as it takes.
    std::optional<std::chrono::seconds> limit;
    // Called with the process right after the launch: to record it for a later run, or to keep it where a
    // stop can end it.
    std::function<void(const ProcessHandle&)> on_launch;
    // Keeps what the program said last (its output still goes to the log).
    std::shared_ptr<OutputTail> tail;
};

// Runs a short-lived program hidden, its output in the log under target, and waits for its end.
// Fails with "{description} could not be launched ({program}): {error}", "{description} was stopped before it
// finished.", "{description} exited with code {code}." or, past the control's limit, the text above.
Status run_to_completion(const Command& command, const std::string& target, const std::string& description,
                         const std::shared_ptr<Logger>& logger, const RunControl& control = {});

// Runs a short-lived program hidden and returns what it printed on standard output (at most max_bytes; its
// standard error goes to the log under target). Fails like run_to_completion.
Expected<std::string> run_for_output(const Command& command, const std::string& target,
                                     const std::string& description, const std::shared_ptr<Logger>& logger,
                                     const RunControl& control = {}, std::size_t max_bytes = 64 * 1024);

}  // namespace orvessa
