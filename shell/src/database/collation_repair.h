#pragma once
// Bringing the application database back in line with text orderings that changed under it: the indexes that
// depend on them are rebuilt one at a time, each in a transaction of its own that also records it as done, so
// that a start cut off half-way (a killed process, a closed window) goes on where it stopped. The recorded
// versions are refreshed only once every such index has been rebuilt.
#include <string>
#include <vector>

#include "database/connection.h"
#include "log/logger.h"
#include "platform/expected.h"

namespace orvessa {

// An ordering whose recorded version differs from the one the system reports today.
struct OrderingDrift {
    std::string oid;   // the collation's oid in decimal; DEFAULT_COLLATION_OID for the database's own ordering
    std::string name;  // what the log calls it
    std::string recorded;
    std::string actual;
};

// The oid PostgreSQL gives the database's default ordering in every database.
inline constexpr const char* DEFAULT_COLLATION_OID = "100";

// The database's own ordering and every collation of pg_collation whose recorded version is stale, the
// database's first. Collations without a version (C, POSIX) are never stale.
Expected<std::vector<OrderingDrift>> find_ordering_drift(DbConnection& db);

// Rebuilds what depends on the drifted orderings, resuming a repair an earlier start left unfinished, then
// refreshes their recorded versions in one transaction. The failure names the index and its table, says what
// the user can do, and ends with the server's own text.
Status repair_ordering_drift(DbConnection& db, const std::vector<OrderingDrift>& drift, Logger& logger);

// The schema that holds the progress of an unfinished repair; it exists only while one is under way.
inline constexpr const char* REPAIR_SCHEMA = "orvessa_desktop";

}  // namespace orvessa
