#include "database/migration_runner.h"


#include <algorithm>
#include <set>
#include <span>
#include <system_error>

#include "database/nul_byte.h"
#include "platform/random.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "platform/whole_file.h"

namespace orvessa {
namespace {

namespace fs = std::filesystem;

constexpr const char* TARGET = "database schema";
constexpr const char* NOT_UTF8_TEXT = "the file is not valid UTF-8 text";
constexpr const char* NUL_BYTE_TEXT = "the file holds a NUL byte, which SQL text cannot contain";

// The history table and the statements on it, exactly as Prisma's own tool writes and reads them.
const std::string H1_CREATE_HISTORY = R"(  CREATE TABLE IF NOT EXISTS "_prisma_migrations" (
    "id" VARCHAR(36) PRIMARY KEY NOT NULL,
    "checksum" VARCHAR(64) NOT NULL,
    "finished_at" TIMESTAMPTZ,
    "migration_name" VARCHAR(255) NOT NULL,
    "logs" TEXT,
    "rolled_back_at" TIMESTAMPTZ,
    "started_at" TIMESTAMPTZ NOT NULL DEFAULT now(),
    "applied_steps_count" INTEGER NOT NULL DEFAULT 0
  ))";

const std::string H2_COUNT_HISTORY = R"(SELECT count(*) FROM "_prisma_migrations")";

const std::string H3_COUNT_OTHER_TABLES = R"(SELECT count(*) FROM information_schema.tables
             WHERE table_schema = 'public' AND table_name <> '_prisma_migrations')";

const std::string H4_READ_HISTORY = R"(SELECT "migration_name", "finished_at" IS NOT NULL, "rolled_back_at" IS NOT NULL
           FROM "_prisma_migrations")";

const std::string H5_MARK_ROLLED_BACK = R"(UPDATE "_prisma_migrations" SET "rolled_back_at" = now()
               WHERE "finished_at" IS NULL AND "rolled_back_at" IS NULL AND "logs" IS NOT NULL)";

const std::string H6_FIND_UNFINISHED = R"(SELECT "migration_name" FROM "_prisma_migrations"
               WHERE "finished_at" IS NULL AND "rolled_back_at" IS NULL
               ORDER BY "migration_name" LIMIT 1)";

const std::string H7_RECORD_BASELINED = R"(INSERT INTO "_prisma_migrations"
                     ("id", "checksum", "migration_name", "finished_at", "applied_steps_count")
                   VALUES ($1, $2, $3, now(), 1))";

const std::string H8_RECORD_APPLIED = R"(INSERT INTO "_prisma_migrations" ("id", "checksum", "migration_name", "finished_at", "applied_steps_count")
               VALUES ($1, $2, $3, now(), 1))";

const std::string H9_RECORD_FAILED = R"(INSERT INTO "_prisma_migrations" ("id", "checksum", "migration_name", "logs", "rolled_back_at")
                   VALUES ($1, $2, $3, $4, now()))";

bool metadata_readable(const fs::path& path) {
    std::error_code ec;
    fs::file_status status = fs::status(path, ec);
    return !ec && fs::exists(status);
}

// An SQL file, whole, as UTF-8 text that the server receives exactly as it is stored.
Expected<std::string> read_sql(const fs::path& path) {
    auto bytes = platform::read_file_bytes(path);
    if (!bytes) return fail("Could not read " + path_text(path) + ": " + bytes.error());
    if (!is_valid_utf8(*bytes)) return fail("Could not read " + path_text(path) + ": " + NOT_UTF8_TEXT);
    // The server would see the text only up to the NUL, while the checksum covers the whole file.
    if (holds_nul(*bytes))
        return fail("Could not read " + path_text(path) + ": " + NUL_BYTE_TEXT);
    return std::move(*bytes);
}

// A required SQL file of the db folder.
Expected<std::string> read_text(const fs::path& db_dir, const char* name) { return read_sql(db_dir / name); }

struct HistoryRow {
    std::string name;
    bool finished;
    bool rolled_back;
};

Expected<std::int64_t> count_of(DbConnection& connection, const std::string& sql) {
    auto row = connection.query_single_row(sql);
    if (!row) return fail(row.error());
    return row->int64_at(0);
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    platform::Sha256 digest;
    digest.update(bytes);
    // The system's digest does not fail on memory it was handed; an empty text never matches a stored one.
    return digest.hex_digest().value_or(std::string());
}

std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes) {
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += HEX[bytes[i] >> 4];
        out += HEX[bytes[i] & 0x0F];
    }
    return out;
}

Expected<std::string> new_uuid_v4() {
    std::array<std::uint8_t, 16> bytes{};
    if (auto filled = platform::fill_random(std::span<unsigned char>(bytes.data(), bytes.size())); !filled)
        return fail(filled.error());
    return format_uuid_v4(bytes);
}

Expected<MigrationSource> load_migration_source(const fs::path& db_dir) {
    MigrationSource source;
    auto baseline = read_text(db_dir, "baseline.sql");
    if (!baseline) return fail(baseline.error());
    source.baseline = std::move(*baseline);

    // Only real folders count: plain files and links beside them are not migrations.
    struct Folder {
        std::string name;
        fs::path path;
    };
    std::vector<Folder> folders;
    std::error_code ec;
    fs::directory_iterator it(db_dir / "migrations", ec);
    if (ec) return fail(error_text_of(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(error_text_of(ec));
        fs::file_status status = it->symlink_status(ec);
        if (ec) return fail(error_text_of(ec));
        if (fs::is_directory(status))
            folders.push_back({path_text(it->path().filename()), it->path()});
    }
    if (ec) return fail(error_text_of(ec));
    // std::string compares as unsigned bytes: the order is byte order, whatever the locale.
    std::sort(folders.begin(), folders.end(), [](const Folder& a, const Folder& b) { return a.name < b.name; });

    for (const Folder& folder : folders) {
        fs::path sql_path = folder.path / "migration.sql";
        if (!metadata_readable(sql_path)) return fail("Migration " + folder.name + " has no migration.sql.");
        auto sql = read_sql(sql_path);
        if (!sql) return fail(sql.error());
        std::string checksum = sha256_hex(*sql);
        source.migrations.push_back({folder.name, std::move(*sql), std::move(checksum)});
    }

    auto audit = read_text(db_dir, "audit_setup.sql");
    if (!audit) return fail(audit.error());
    source.audit_setup = std::move(*audit);
    auto purge = read_text(db_dir, "purge_tenant_function.sql");
    if (!purge) return fail(purge.error());
    source.purge_tenant_function = std::move(*purge);
    if (metadata_readable(db_dir / "sync_setup.sql")) {
        auto sync = read_text(db_dir, "sync_setup.sql");
        if (!sync) return fail(sync.error());
        source.sync_setup = std::move(*sync);
    }
    return source;
}

std::string migration_source_digest(const MigrationSource& source) {
    platform::Sha256 digest;
    // Every piece with its length before it, so that no two different sources run together into the same bytes.
    auto piece = [&digest](std::string_view bytes) {
        digest.update(std::to_string(bytes.size()) + ":");
        digest.update(bytes);
    };
    piece(source.baseline);
    piece(std::to_string(source.migrations.size()));
    for (const Migration& migration : source.migrations) {
        piece(migration.name);
        piece(migration.sql);
    }
    piece(source.audit_setup);
    piece(source.purge_tenant_function);
    piece(source.sync_setup ? "sync " + *source.sync_setup : std::string("no sync"));
    return digest.hex_digest().value_or(std::string());
}

MigrationRunner::MigrationRunner(fs::path db_dir, std::shared_ptr<PostgresService> postgres,
                                 std::shared_ptr<Logger> logger, SourceCheck check)
    : db_dir_(std::move(db_dir)), postgres_(std::move(postgres)), logger_(std::move(logger)),
      check_(std::move(check)) {}

Status MigrationRunner::stop() {
    std::lock_guard<std::mutex> wait_for_start(run_lock_);
    return {};
}

Status MigrationRunner::start() {
    std::lock_guard<std::mutex> lock(run_lock_);
    // Every file is read before the database is touched: a broken build changes nothing.
    auto source = load_migration_source(db_dir_);
    if (!source) return fail(source.error());
    if (check_) {
        if (auto same = check_(*source); !same) return same;
    }
    auto connection = connect(*postgres_, APP_DATABASE);
    if (!connection) return fail(connection.error());
    Status result = migrate(*connection, *source);
    connection->close();
    return result;
}

Status MigrationRunner::migrate(DbConnection& connection, const MigrationSource& source) {
    if (auto created = connection.run_script(H1_CREATE_HISTORY); !created) return created;
    auto history_rows = count_of(connection, H2_COUNT_HISTORY);
    if (!history_rows) return fail(history_rows.error());

    auto applied = *history_rows == 0 ? create_schema(connection, source) : apply_pending(connection, source);
    if (!applied) return fail(applied.error());
    if (*applied > 0) logger_->log(TARGET, "applied " + std::to_string(*applied) + " update(s)");

    for (const std::string* script : {&source.audit_setup, &source.purge_tenant_function}) {
        if (auto ran = connection.run_script(*script); !ran) return ran;
    }
    if (source.sync_setup) {
        if (auto ran = connection.run_script(*source.sync_setup); !ran) return ran;
    }
    return {};
}

// A fresh database gets the baseline, and every migration is recorded as applied, all in one transaction.
Expected<std::size_t> MigrationRunner::create_schema(DbConnection& connection, const MigrationSource& source) {
    auto others = count_of(connection, H3_COUNT_OTHER_TABLES);
    if (!others) return fail(others.error());
    if (*others != 0)
        return fail("The database already contains tables but has no update history, so it cannot be updated "
                    "safely.");

    logger_->log(TARGET, "creating the database schema");
    if (auto begun = connection.run_script("BEGIN"); !begun) return fail(begun.error());
    auto fill = [&]() -> Status {
        if (auto ran = connection.run_script(source.baseline); !ran) return ran;
        for (const Migration& migration : source.migrations) {
            auto id = new_uuid_v4();
            if (!id) return fail(id.error());
            auto recorded = connection.execute(H7_RECORD_BASELINED, {*id, migration.checksum, migration.name});
            if (!recorded) return fail(recorded.error());
        }
        return connection.run_script("COMMIT");
    };
    if (auto filled = fill(); !filled) {
        (void)connection.run_script("ROLLBACK");
        return fail("Creating the database schema failed: " + filled.error());
    }
    return 0;
}

// An existing database gets the migrations it lacks, each with its history row in a transaction of its own.
Expected<std::size_t> MigrationRunner::apply_pending(DbConnection& connection, const MigrationSource& source) {
    auto rows = connection.query_rows(H4_READ_HISTORY);
    if (!rows) return fail(rows.error());
    std::vector<HistoryRow> history;
    history.reserve(rows->size());
    for (const DbRow& row : *rows) {
        auto name = row.text_at(0);
        if (!name) return fail(name.error());
        auto finished = row.bool_at(1);
        if (!finished) return fail(finished.error());
        auto rolled_back = row.bool_at(2);
        if (!rolled_back) return fail(rolled_back.error());
        history.push_back({std::move(*name), *finished, *rolled_back});
    }

    bool unfinished = std::any_of(history.begin(), history.end(),
                                  [](const HistoryRow& h) { return !h.finished && !h.rolled_back; });
    if (unfinished) {
        // A failure that another tool recorded with its logs counts as given up; one without logs may still
        // be running, or may have died half-way: only a person can tell.
        if (auto marked = connection.execute(H5_MARK_ROLLED_BACK); !marked) return fail(marked.error());
        auto open = connection.query_optional_row(H6_FIND_UNFINISHED);
        if (!open) return fail(open.error());
        if (*open) {
            auto name = (*open)->text_at(0);
            if (!name) return fail(name.error());
            update_failed_.store(true);
            return fail("A previous database update (" + *name + ") did not finish. The database has been left as "
                        "it is.");
        }
    }

    std::set<std::string> applied;
    for (const HistoryRow& h : history)
        if (h.finished) applied.insert(h.name);
    std::set<std::string> local;
    for (const Migration& migration : source.migrations) local.insert(migration.name);
    // The set is in byte order, so the last unknown name is the greatest.
    std::optional<std::string> newest_unknown;
    for (const std::string& name : applied)
        if (!local.contains(name)) newest_unknown = name;
    if (newest_unknown)
        return fail("This database was updated by a newer version of the app (" + *newest_unknown +
                    "). Install the latest version to open it.");

    std::size_t count = 0;
    for (const Migration& migration : source.migrations) {
        if (applied.contains(migration.name)) continue;
        logger_->log(TARGET, "applying " + migration.name);
        auto transaction = connection.begin();
        if (!transaction) return fail(transaction.error());
        if (auto ran = transaction->run_script(migration.sql); !ran) {
            (void)transaction->rollback();
            // The failure is recorded outside the rolled-back transaction, so that it survives.
            auto id = new_uuid_v4();
            if (!id) return fail(id.error());
            auto recorded =
                connection.execute(H9_RECORD_FAILED, {*id, migration.checksum, migration.name, ran.error()});
            update_failed_.store(true);
            if (!recorded) return fail(recorded.error());
            return fail("Database update " + migration.name + " failed: " + ran.error());
        }
        auto id = new_uuid_v4();
        if (!id) return fail(id.error());
        if (auto recorded = transaction->execute(H8_RECORD_APPLIED, {*id, migration.checksum, migration.name});
            !recorded)
            return fail(recorded.error());
        if (auto committed = transaction->commit(); !committed) return fail(committed.error());
        ++count;
    }
    return count;
}

}  // namespace orvessa
