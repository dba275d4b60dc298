#pragma once
// Brings the application database up to the built backend's schema without Prisma at run time, keeping
// Prisma's history table _prisma_migrations exactly as Prisma itself keeps it.
#include <atomic>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/postgres_service.h"
#include "log/logger.h"
#include "platform/expected.h"
#include "supervision/service.h"

namespace orvessa {

// One folder of db/migrations.
struct Migration {
    std::string name;      // the folder's name as text (unrepresentable bytes replaced)
    std::string sql;       // migration.sql
    std::string checksum;  // SHA-256 of sql, 64 lowercase hex digits
};

// Everything the runner reads from the db folder, read before any database work.
struct MigrationSource {
    std::string baseline;
    std::vector<Migration> migrations;  // ordered by name, byte by byte
    std::string audit_setup;
    std::string purge_tenant_function;
    std::optional<std::string> sync_setup;
};

// Reads <db_dir>: baseline.sql, every subfolder of migrations (links and plain files ignored) with its
// migration.sql, audit_setup.sql, purge_tenant_function.sql and, when present, sync_setup.sql.
Expected<MigrationSource> load_migration_source(const std::filesystem::path& db_dir);

// 64 lowercase hexadecimal digits over everything the runner would run from the source, names and texts:
// equal for two readings of one build's folder, different once any file or migration differs.
std::string migration_source_digest(const MigrationSource& source);

// Asked once the folder has been read and before the database is touched: a failure ends the start with its
// text and nothing applied (the build that was read is not the one the start is for).
using SourceCheck = std::function<Status(const MigrationSource& source)>;

// 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// A version 4 UUID made from these 16 bytes: lowercase, 8-4-4-4-12.
std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes);
// A version 4 UUID from the system's random source.
Expected<std::string> new_uuid_v4();

class MigrationRunner final : public Service {
public:
    MigrationRunner(std::filesystem::path db_dir, std::shared_ptr<PostgresService> postgres,
                    std::shared_ptr<Logger> logger, SourceCheck check = {});

    std::string name() const override { return "database schema"; }
    Status start() override;
    // Waits for a start() under way to finish; touches nothing.
    Status stop() override;
    // Whether start() failed on a migration's own SQL, or on one an earlier run left unfinished: a fault of the
    // update, not of the connection or the files.
    bool update_failed() const { return update_failed_.load(); }

private:
    Status migrate(DbConnection& connection, const MigrationSource& source);
    Expected<std::size_t> create_schema(DbConnection& connection, const MigrationSource& source);
    Expected<std::size_t> apply_pending(DbConnection& connection, const MigrationSource& source);

    const std::filesystem::path db_dir_;
    const std::shared_ptr<PostgresService> postgres_;
    const std::shared_ptr<Logger> logger_;
    const SourceCheck check_;
    std::mutex run_lock_;
    std::atomic<bool> update_failed_{false};
};

}  // namespace orvessa
