#pragma once
// The schema step when the backend runs from its source checkout: pushes the Prisma schema with the backend's
// own Prisma command line and runs its setup scripts, unless the schema sources are unchanged since the last
// successful sync (their fingerprint is kept in schema.stamp).
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/logger.h"
#include "platform/expected.h"
#include "supervision/service.h"

namespace orvessa {

class PostgresService;

class DevSchemaSync : public Service {
public:
    // node may be a bare program name that the launcher finds on the search path.
    DevSchemaSync(std::filesystem::path backend_source, std::filesystem::path schema_stamp,
                  std::filesystem::path node, std::shared_ptr<PostgresService> postgres,
                  std::shared_ptr<Logger> logger);

    std::string name() const override { return "database schema"; }
    Status start() override;
    // Waits for a start under way to finish; does nothing else.
    Status stop() override;

private:
    Status start_locked();
    Status prisma(const std::vector<std::string>& args);
    Status execute_script(const std::string& sql);

    std::filesystem::path backend_source_;
    std::filesystem::path schema_stamp_;
    std::filesystem::path node_;
    std::shared_ptr<PostgresService> postgres_;
    std::shared_ptr<Logger> logger_;
    std::mutex run_lock_;
};

}  // namespace orvessa
