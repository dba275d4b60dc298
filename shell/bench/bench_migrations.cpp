// The migration runner against psql -1 -f of the same SQL, on one running server:
//  (1) a fresh database and 50 migration folders: history table, baseline, 50 history rows, setup scripts;
//  (2) 20 pending migrations on a database that has the first 30: each migration with its history row,
//      then the setup scripts.
// The psql scripts carry exactly the statements the runner sends, in one transaction.
// Usage: bench_migrations [rounds]   (as an unprivileged account)
#include <cstdio>
#include <cstdlib>

#include "bench_pg_support.h"
#include "database/migration_runner.h"
#include "database/postgres_service.h"
#include "log/logger.h"
#include "platform/whole_file.h"

using namespace orvessa;
using namespace orvessa::bench;

namespace {

// The server is set up with this value and psql gets the same one as PGPASSWORD, so both sides log
// in to one server.
const std::string PASSWORD = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr int TOTAL = 50;
// Must not exceed TOTAL: the pending script starts at index TOTAL - PENDING, 30 here.
constexpr int PENDING = 20;

// Names sort in the order of i, because month, day and the six-digit counter all come from it. For
// i = 30 the month is 1 + 30 / 28 = 2 and the day 1 + 30 % 28 = 3, giving
// "20240203000030_entity_30". Using 28 days a month keeps every date valid, and the month stays
// within 12 up to i = 335.
std::string pad(int i) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "2024%02d%02d%06d_entity_%02d", 1 + i / 28, 1 + i % 28, i, i);
    return buffer;
}

// A Prisma-style migration: one table with its keys and indexes, linked to the previous one.
std::string migration_sql(int i) {
    // The table name carries its own double quotes, because PostgreSQL folds unquoted names to
    // lower case. The bare form below is for building constraint and index names.
    std::string t = "\"Entity" + std::to_string(i) + "\"";
    std::string n = "Entity" + std::to_string(i);
    std::string sql = "-- CreateTable\nCREATE TABLE " + t +
                      " (\n    \"id\" TEXT NOT NULL,\n    \"tenantId\" UUID NOT NULL,\n    \"name\" TEXT NOT NULL,\n"
                      "    \"status\" TEXT NOT NULL DEFAULT 'active',\n    \"amount\" DECIMAL(12,2),\n"
                      "    \"parentId\" TEXT,\n    \"createdAt\" TIMESTAMP(3) NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
                      "    \"updatedAt\" TIMESTAMP(3) NOT NULL,\n\n    CONSTRAINT \"" + n +
                      "_pkey\" PRIMARY KEY (\"id\")\n);\n\n-- CreateIndex\nCREATE INDEX \"" + n + "_tenantId_idx\" ON " +
                      t + "(\"tenantId\");\n\n-- CreateIndex\nCREATE UNIQUE INDEX \"" + n + "_tenantId_name_key\" ON " +
                      t + "(\"tenantId\", \"name\");\n";
    // Each table after the first refers to the one before it, so migration i runs only where i - 1
    // has been applied. Every script must therefore keep the migrations in ascending order.
    if (i > 0)
        sql += "\n-- AddForeignKey\nALTER TABLE " + t + " ADD CONSTRAINT \"" + n +
               "_parentId_fkey\" FOREIGN KEY (\"parentId\") REFERENCES \"Entity" + std::to_string(i - 1) +
               "\"(\"id\") ON DELETE SET NULL ON UPDATE CASCADE;\n";
    return sql;
}

// Goes before PURGE and SYNC, which put their objects in the schema created here. IF NOT EXISTS
// and OR REPLACE let it run again on a database that already has these objects, as in the pending
// case.
const std::string AUDIT = R"(SET client_min_messages = warning;
CREATE SCHEMA IF NOT EXISTS shared;
CREATE TABLE IF NOT EXISTS shared.audit_log (
    id BIGSERIAL PRIMARY KEY, table_name TEXT NOT NULL, operation TEXT NOT NULL, row_id TEXT,
    changed_at TIMESTAMPTZ NOT NULL DEFAULT now(), old_data JSONB, new_data JSONB);
CREATE OR REPLACE FUNCTION shared.audit_row_change() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO shared.audit_log (table_name, operation, new_data) VALUES (TG_TABLE_NAME, TG_OP, to_jsonb(NEW));
    RETURN NEW;
END $$;
)";
const std::string PURGE = R"(CREATE OR REPLACE FUNCTION shared.purge_tenant(tenant UUID) RETURNS void
LANGUAGE plpgsql AS $$ BEGIN DELETE FROM shared.audit_log WHERE row_id = tenant::text; END $$;
)";
const std::string SYNC = R"(CREATE TABLE IF NOT EXISTS shared.sync_state (key TEXT PRIMARY KEY, value TEXT);
)";

// Only the fresh script needs this table. The pending script inserts into the one left by the
// runner when it applied the first 30 migrations.
const std::string H1 = R"(CREATE TABLE IF NOT EXISTS "_prisma_migrations" (
    "id" VARCHAR(36) PRIMARY KEY NOT NULL, "checksum" VARCHAR(64) NOT NULL, "finished_at" TIMESTAMPTZ,
    "migration_name" VARCHAR(255) NOT NULL, "logs" TEXT, "rolled_back_at" TIMESTAMPTZ,
    "started_at" TIMESTAMPTZ NOT NULL DEFAULT now(), "applied_steps_count" INTEGER NOT NULL DEFAULT 0);
)";

// The checksum covers the same text that write_db_folder puts in migration.sql, so a row made here
// agrees with the file on disk. The hash and the name hold only letters, digits and underscores,
// so plain single quotes around them are enough.
std::string history_insert(int i) {
    return "INSERT INTO \"_prisma_migrations\" (\"id\", \"checksum\", \"migration_name\", \"finished_at\", "
           "\"applied_steps_count\") VALUES (gen_random_uuid()::text, '" + sha256_hex(migration_sql(i)) + "', '" +
           pad(i) + "', now(), 1);\n";
}

// Creates missing parent folders first, so callers can name a nested path directly. A failed write
// ends the benchmark, since timings over an incomplete folder would mean nothing.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    if (auto done = platform::write_file_bytes(path, text); !done) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), done.error().c_str());
        std::exit(1);
    }
}

// A db folder with the first `count` migrations and the baseline that stands for them.
void write_db_folder(const fs::path& dir, int count) {
    // Grows in the order of the migrations, so each foreign key in the baseline finds its table
    // already created.
    std::string baseline;
    for (int i = 0; i < count; ++i) {
        baseline += migration_sql(i);
        write(dir / "migrations" / pad(i) / "migration.sql", migration_sql(i));
    }
    write(dir / "baseline.sql", baseline);
    write(dir / "audit_setup.sql", AUDIT);
    write(dir / "purge_tenant_function.sql", PURGE);
    write(dir / "sync_setup.sql", SYNC);
}

// For steps without which the timings make no sense: prints what failed and ends the process with
// status 1.
void must(const Status& status, const char* what) {
    if (!status) {
        std::fprintf(stderr, "%s: %s\n", what, status.error().c_str());
        std::exit(1);
    }
}

// Connects to the maintenance database because PostgreSQL cannot drop the database a session is
// connected to. FORCE ends sessions still open on the old one, which would otherwise make the drop
// fail. Drop and create are separate calls because neither may run inside a transaction block, and
// statements sent together in one simple query form one.
void reset_database(PostgresService& service) {
    auto db = connect(service, MAINTENANCE_DATABASE);
    // The status passed here is always a failure, so must ends the process and db is valid on the
    // next lines.
    if (!db) must(Status(fail(db.error())), "connect");
    must(db->run_script("DROP DATABASE IF EXISTS \"orvessa\" WITH (FORCE)"), "drop");
    must(db->run_script("CREATE DATABASE \"orvessa\""), "create");
}

// Only start() is timed; building the runner is not. The folder decides what gets applied, so
// prepare_first also uses this to fill a database and drops the result.
double time_runner(const fs::path& db_dir, const std::shared_ptr<PostgresService>& service,
                   const std::shared_ptr<Logger>& logger) {
    MigrationRunner runner(db_dir, service, logger);
    auto start = Clock::now();
    must(runner.start(), "runner");
    return seconds_since(start);
}

// The time includes launching psql and connecting. ON_ERROR_STOP makes a failing statement end
// psql with an error status, which must_run turns into the end of the benchmark. -X leaves out
// personal psqlrc settings that could change the run, and -1 wraps the file in one transaction.
double time_psql(const fs::path& file, const PostgresService& service) {
    Command psql{client_bin() / "psql",
                 {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p", std::to_string(service.port()), "-U",
                  "varnholt", "-d", "orvessa", "-1", "-f", file.string()},
                 std::nullopt,
                 {{"PGPASSWORD", PASSWORD}, {"PGOPTIONS", "--client-min-messages=warning"}}};
    auto start = Clock::now();
    must_run(psql, "psql");
    return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    // Declared before the logger and the service, so it is destroyed after them and the folder
    // goes last.
    TempDir dir("migrations");
    auto logger = Logger::open(dir.path() / "logs" / "desktop.log", LOG_ROTATE_LIMIT, false);
    if (!logger) return 1;
    // One server handles all rounds, and its start is outside the timings. Only the database
    // inside it is dropped and created again.
    auto service = std::make_shared<PostgresService>(embedded_pg_root(), dir.path() / "data" / "pgdata", PASSWORD,
                                                     *logger, ExitNotifier{}, free_port());
    must(service->start(), "server start");

    const fs::path all = dir.path() / "db-all";
    const fs::path first = dir.path() / "db-first";
    write_db_folder(all, TOTAL);
    // Holds the same names and text as the first 30 folders of the full set, so a database
    // prepared from it matches the start of that set.
    write_db_folder(first, TOTAL - PENDING);

    // The psql scripts: the same statements the runner sends.
    std::string fresh = H1;
    // All tables come first and all history rows after them, as when a baseline is applied in one
    // piece.
    for (int i = 0; i < TOTAL; ++i) fresh += migration_sql(i);
    for (int i = 0; i < TOTAL; ++i) fresh += history_insert(i);
    fresh += AUDIT + PURGE + SYNC;
    write(dir.path() / "fresh.sql", fresh);
    std::string pending;
    // Covers indexes 30 to 49. Here each migration is followed at once by its own history row,
    // unlike in the fresh script.
    for (int i = TOTAL - PENDING; i < TOTAL; ++i) pending += migration_sql(i) + history_insert(i);
    pending += AUDIT + PURGE + SYNC;
    write(dir.path() / "pending.sql", pending);

    std::vector<double> fresh_runner, fresh_psql, pending_runner, pending_psql;
    // Both sides of the pending case start from a database that the runner itself brought to 30
    // migrations, so they meet the same state. This preparation is not part of either timing.
    auto prepare_first = [&] {
        reset_database(*service);
        (void)time_runner(first, service, *logger);
    };
    for (int i = 0; i < rounds; ++i) {
        // The side that goes first changes every round, so neither gains steadily from what the
        // other left in the caches.
        bool runner_first = i % 2 == 0;
        for (int side = 0; side < 2; ++side) {
            // In round 0 runner_first is true, so side 0 is the runner and side 1 is psql. In
            // round 1 it is false and the order turns round. Each side adds one value per round,
            // so equal indexes belong to the same round, as paired_ratio requires.
            bool runner = (side == 0) == runner_first;
            // Needed before each side, not once a round: the second would otherwise find the
            // tables of the first.
            reset_database(*service);
            if (runner)
                fresh_runner.push_back(time_runner(all, service, *logger));
            else
                fresh_psql.push_back(time_psql(dir.path() / "fresh.sql", *service));
        }
        for (int side = 0; side < 2; ++side) {
            bool runner = (side == 0) == runner_first;
            prepare_first();
            if (runner)
                pending_runner.push_back(time_runner(all, service, *logger));
            else
                pending_psql.push_back(time_psql(dir.path() / "pending.sql", *service));
        }
    }
    (void)service->stop();

    std::printf("migration runner, %d rounds each\n", rounds);
    std::printf(" fresh database, %d folders:\n", TOTAL);
    print_row("baseline: psql -1 -f (same statements)", fresh_psql);
    print_row("MigrationRunner::start", fresh_runner);
    // Above 1 the runner is slower: 1.2 means it took 20 percent longer than psql.
    std::printf("  ratio runner/baseline: %.3f of the medians, %.3f round by round (target <= 1.5)\n",
                median(fresh_runner) / median(fresh_psql), paired_ratio(fresh_runner, fresh_psql));
    std::printf(" %d pending migrations on a database with %d:\n", PENDING, TOTAL - PENDING);
    print_row("baseline: psql -1 -f (same statements)", pending_psql);
    print_row("MigrationRunner::start", pending_runner);
    std::printf("  ratio runner/baseline: %.3f of the medians, %.3f round by round (target <= 1.5)\n",
                median(pending_runner) / median(pending_psql), paired_ratio(pending_runner, pending_psql));
    return 0;
}
