#pragma once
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

}  // namespace orvessa
