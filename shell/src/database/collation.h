#pragma once
// The application database's text ordering against the C library's locale data of today. An operating-system
// upgrade can change that data under an existing cluster; the database's indexes on text then no longer match
// it (wrong results, unique constraints that do not hold). Checked after the server is ready and before
// anything reads or writes the application's tables.
#include <memory>
#include <string>

#include "log/logger.h"
#include "supervision/service.h"

namespace orvessa {

class PostgresService;

// Compares the recorded versions of the orderings of "orvessa" (its own, and those of pg_collation, ICU's
// included) with the ones the system reports now; when one differs, rebuilds the indexes that depend on it, index
// by index and resuming what an interrupted start left, and only then records the new versions. An ordering
// without a version (C, POSIX) has nothing to check.
Status refresh_collation_if_changed(const PostgresService& postgres, Logger& logger);

// The check as a step of the service list, between the server and the schema step.
class CollationCheck final : public Service {
public:
    CollationCheck(std::shared_ptr<PostgresService> postgres, std::shared_ptr<Logger> logger)
        : postgres_(std::move(postgres)), logger_(std::move(logger)) {}
    std::string name() const override { return "collation check"; }
    Status start() override { return refresh_collation_if_changed(*postgres_, *logger_); }
    Status stop() override { return {}; }

private:
    std::shared_ptr<PostgresService> postgres_;
    std::shared_ptr<Logger> logger_;
};

}  // namespace orvessa
