/*
 * Reads the recorded and the current collation version over a connection of its own and, on a
 * mismatch, reindexes before recording the new version; a failed step ends the run with its error.
 */
#include "services/postgres/collation.h"

#include "services/postgres/connection.h"
#include "services/postgres/postgres_service.h"

namespace orvessa {

Status refresh_collation_if_changed(const PostgresService& postgres, Logger& logger) {
    // REINDEX DATABASE works on the database it is connected to.
    auto db = connect(postgres, APP_DATABASE);
    if (!db) return fail(db.error());
    // coalesce turns a NULL version into an empty string, because text_at fails on NULL.
    auto row = db->query_single_row(
        "SELECT coalesce(datcollversion, ''), coalesce(pg_database_collation_actual_version(oid), '') "
        "FROM pg_database WHERE datname = $1",
        {APP_DATABASE});
    if (!row) return fail(row.error());
    auto recorded = row->text_at(0);
    if (!recorded) return fail(recorded.error());
    auto actual = row->text_at(1);
    if (!actual) return fail(actual.error());
    // Versions are compared only for equality, so 2.39 recorded against 2.36 now also rebuilds.
    if (recorded->empty() || actual->empty() || *recorded == *actual) return {};

    logger.log("supervisor", "the system's text ordering changed since the database last recorded it (version " +
                                 *recorded + ", now " + *actual + "): rebuilding the indexes of the database");
    // Sent alone: PostgreSQL refuses REINDEX DATABASE inside a transaction block.
    if (auto reindexed = db->run_script(std::string("REINDEX DATABASE \"") + APP_DATABASE + "\""); !reindexed)
        return fail("The indexes of the database could not be rebuilt: " + reindexed.error());
    // Must follow the rebuild: if that fails, the old version stays recorded and the next call
    // tries again.
    if (auto refreshed =
            db->run_script(std::string("ALTER DATABASE \"") + APP_DATABASE + "\" REFRESH COLLATION VERSION");
        !refreshed)
        return fail(refreshed.error());
    logger.log("supervisor", "rebuilt the indexes of the database; its text ordering is now version " + *actual);
    return {};
}

}  // namespace orvessa
