/*
 * Brings the application database's indexes back in line when the system's text ordering has
 * changed. It connects, looks for orderings whose recorded and current versions differ, logs each
 * one and hands the list to repair_ordering_drift; without drift it does nothing more.
 */
#include "services/postgres/collation.h"

#include "services/postgres/collation_repair.h"
#include "services/postgres/connection.h"
#include "services/postgres/postgres_service.h"

namespace orvessa {

Status refresh_collation_if_changed(const PostgresService& postgres, Logger& logger) {
    // REINDEX works on the database it is connected to.
    auto db = connect(postgres, APP_DATABASE);
    if (!db) return fail(db.error());
    auto drift = find_ordering_drift(*db);
    if (!drift) return fail(drift.error());
    if (drift->empty()) return {};

    for (const auto& d : *drift) {
        if (d.oid == DEFAULT_COLLATION_OID)
            logger.log("supervisor", "the system's text ordering changed since the database last recorded it (version " +
                                         d.recorded + ", now " + d.actual + "): rebuilding the indexes of the database");
        else
            logger.log("supervisor", d.name + " changed its text ordering since the database last recorded it (version " +
                                         d.recorded + ", now " + d.actual + "): rebuilding the indexes that use it");
    }
    // The repair records the new versions only after its last index, so after a failure here the
    // next call finds the same drift and continues. The lines below are therefore logged only on
    // full success.
    if (auto repaired = repair_ordering_drift(*db, *drift, logger); !repaired) return repaired;
    for (const auto& d : *drift)
        logger.log("supervisor", "rebuilt the indexes of the database; " + d.name + " is now version " + d.actual);
    return {};
}

}  // namespace orvessa
