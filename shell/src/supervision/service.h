#pragma once
#include <string>

#include "platform/expected.h"

namespace orvessa {

// Something the shell runs for the user: PostgreSQL, the schema step, the backend, the frontend.
class Service {
public:
    virtual ~Service() = default;
    virtual std::string name() const = 0;
    // Returns once the service is usable, or with the reason it is not.
    virtual Status start() = 0;
    // Safe after a failed or unfinished start, and while start() runs on another thread.
    virtual Status stop() = 0;
};

}  // namespace orvessa
