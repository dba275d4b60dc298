#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/expected.h"
#include "process/process.h"
#include "state/logger.h"

namespace orvessa {

// Runs a short-lived program hidden, its output in the log under target, and waits for its end.
// Fails with "{description} could not be launched ({program}): {error}", "{description} was stopped before it
// finished." or "{description} exited with code {code}.".
Status run_to_completion(const Command& command, const std::string& target, const std::string& description,
                         const std::shared_ptr<Logger>& logger);
// The same, calling on_launch with the process id right after the launch (to record it for a later run).
Status run_to_completion(const Command& command, const std::string& target, const std::string& description,
                         const std::shared_ptr<Logger>& logger, const std::function<void(std::uint32_t)>& on_launch);

// Runs a short-lived program hidden and returns what it printed on standard output (at most max_bytes; its
// standard error goes to the log under target). Fails like run_to_completion.
Expected<std::string> run_for_output(const Command& command, const std::string& target,
                                     const std::string& description, const std::shared_ptr<Logger>& logger,
                                     std::size_t max_bytes = 64 * 1024);

}  // namespace orvessa
