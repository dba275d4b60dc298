#include "database/dev_schema.h"

#include <system_error>
#include <utility>

#include "database/connection.h"
#include "database/fingerprint.h"
#include "database/nul_byte.h"
#include "database/postgres_service.h"
#include "platform/text.h"
#include "platform/whole_file.h"
#include "supervision/process.h"
#include "supervision/run.h"

namespace fs = std::filesystem;

namespace orvessa {
namespace {

constexpr const char* LOG_TARGET = "database schema";
constexpr const char* PRISMA_TARGET = "prisma";

bool metadata_readable(const fs::path& path) {
    std::error_code ec;
    (void)fs::status(path, ec);
    return !ec;
}

// The scripts are handed to the server as text; bytes that are not UTF-8 are replaced rather than sent raw.
Expected<std::string> read_script(const fs::path& path) {
    Expected<std::string> bytes = platform::read_file_bytes(path);
    if (!bytes) return fail(bytes.error());
    if (!is_valid_utf8(*bytes)) return fail(path_text(path) + " is not UTF-8 text.");
    // The server would run the script only up to the NUL.
    if (holds_nul(*bytes))
        return fail("Could not read " + path_text(path) + ": the file holds a NUL byte, which SQL text cannot contain");
    return bytes;
}

}  // namespace

DevSchemaSync::DevSchemaSync(fs::path backend_source, fs::path schema_stamp, fs::path node,
                             std::shared_ptr<PostgresService> postgres, std::shared_ptr<Logger> logger)
    : backend_source_(std::move(backend_source)),
      schema_stamp_(std::move(schema_stamp)),
      node_(std::move(node)),
      postgres_(std::move(postgres)),
      logger_(std::move(logger)) {}

Status DevSchemaSync::start() {
    std::lock_guard<std::mutex> hold(run_lock_);
    return start_locked();
}

Status DevSchemaSync::stop() {
    std::lock_guard<std::mutex> wait_for_start(run_lock_);
    return {};
}

Status DevSchemaSync::start_locked() {
    Expected<std::string> fingerprint = schema_fingerprint(backend_source_);
    if (!fingerprint) return fail(fingerprint.error());

    // The stamp says what was synced, not what the database holds: a replaced database with an unchanged
    // stamp is not synced again until a schema file changes or the stamp is removed.
    if (read_schema_stamp(schema_stamp_) == *fingerprint) {
        logger_->log(LOG_TARGET, "schema is up to date");
        return {};
    }

    if (!metadata_readable(backend_source_ / "generated" / "prisma")) {
        Status generated = prisma({"generate"});
        if (!generated) return generated;
    }
    Status schema = execute_script("CREATE SCHEMA IF NOT EXISTS shared;");
    if (!schema) return schema;
    Status pushed = prisma({"db", "push", "--skip-generate"});
    if (!pushed) return pushed;

    Expected<std::string> audit = read_script(backend_source_ / "prisma" / "migrations" / "audit_setup.sql");
    if (!audit) return fail(audit.error());
    Status audited = execute_script(*audit);
    if (!audited) return audited;

    fs::path sync_setup = backend_source_ / "prisma" / "sync_setup.sql";
    if (metadata_readable(sync_setup)) {
        Expected<std::string> sync = read_script(sync_setup);
        if (!sync) return fail(sync.error());
        Status synced = execute_script(*sync);
        if (!synced) return synced;
    }

    // Last, so that any failure above leaves the old stamp and the next start syncs again.
    return write_schema_stamp(schema_stamp_, *fingerprint);
}

Status DevSchemaSync::prisma(const std::vector<std::string>& args) {
    Command command;
    command.program = node_;
    command.arguments.push_back(path_text(backend_source_ / "node_modules" / "prisma" / "build" / "index.js"));
    command.arguments.insert(command.arguments.end(), args.begin(), args.end());
    command.working_directory = backend_source_;
    command.environment.emplace_back("DATABASE_URL", database_url(*postgres_));
    std::string description = "prisma";
    for (const std::string& arg : args) description += " " + arg;
    return run_to_completion(command, PRISMA_TARGET, description, logger_);
}

// Each script gets a connection of its own, closed before anything else runs: none is open while Prisma works.
Status DevSchemaSync::execute_script(const std::string& sql) {
    Expected<DbConnection> connection = connect(*postgres_, APP_DATABASE);
    if (!connection) return fail(connection.error());
    Status ran = connection->run_script(sql);
    connection->close();
    return ran;
}

}  // namespace orvessa
