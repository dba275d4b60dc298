#include "services/postgres/collation_repair.h"

#include <optional>

namespace orvessa {

namespace {

constexpr const char* TARGET = "supervisor";

const std::string FIND_DATABASE_DRIFT = R"sql(
SELECT coalesce(datcollversion, ''), coalesce(pg_database_collation_actual_version(oid), '')
  FROM pg_database WHERE datname = current_database())sql";

// Collations without a recorded or a current version (C, POSIX, the database's own "default" row) have
// nothing to compare.
const std::string FIND_COLLATION_DRIFT = R"sql(
SELECT c.oid::text, format('%I.%I', n.nspname, c.collname), c.collversion, pg_collation_actual_version(c.oid)
  FROM pg_collation c JOIN pg_namespace n ON n.oid = c.collnamespace
 WHERE c.collversion IS NOT NULL AND pg_collation_actual_version(c.oid) IS NOT NULL
   AND c.collversion <> pg_collation_actual_version(c.oid)
 ORDER BY c.oid)sql";

// What is done is recorded in the database itself, by the same statement that rebuilds the index: the two
// commit or vanish together, and a restored copy of the cluster carries exactly the progress of its own indexes.
// `target` names the versions the repair rebuilds for; rows of another target are from a repair for versions
// that have since changed again and count for nothing.
const std::string MAKE_PROGRESS = std::string("CREATE SCHEMA IF NOT EXISTS ") + REPAIR_SCHEMA +
                                  "; CREATE TABLE IF NOT EXISTS " + REPAIR_SCHEMA +
                                  ".collation_repair (index_oid oid PRIMARY KEY, target text NOT NULL);";
const std::string FORGET_OTHER_TARGETS =
    std::string("DELETE FROM ") + REPAIR_SCHEMA + ".collation_repair WHERE target <> $1";
const std::string COUNT_DONE = std::string("SELECT count(*) FROM ") + REPAIR_SCHEMA + ".collation_repair";

// The server builds every statement that names an object, from its oid, with %I quoting: no name of a table,
// index or collation ever becomes SQL text on this side. A failed rebuild comes back as a row (its state, the
// server's message and detail) rather than an error, so that the detail, which names the repeated key of a
// unique index, reaches the user; the rebuild is then undone with the rest of the statement.
const std::string MAKE_FUNCTIONS = std::string(R"sql(
CREATE OR REPLACE FUNCTION pg_temp.orvessa_rebuild_index(rebuilt oid, repair_target text)
RETURNS TABLE (failed_state text, failed_message text, failed_detail text) LANGUAGE plpgsql AS $fn$
DECLARE
  statement text;
BEGIN
  SELECT format('REINDEX INDEX %I.%I', n.nspname, c.relname) INTO STRICT statement
    FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.oid = rebuilt;
  EXECUTE statement;
  INSERT INTO )sql") + REPAIR_SCHEMA + R"sql(.collation_repair (index_oid, target) VALUES (rebuilt, repair_target);
EXCEPTION WHEN OTHERS THEN
  GET STACKED DIAGNOSTICS failed_state = RETURNED_SQLSTATE, failed_message = MESSAGE_TEXT,
                          failed_detail = PG_EXCEPTION_DETAIL;
  RETURN NEXT;
END $fn$;

CREATE OR REPLACE FUNCTION pg_temp.orvessa_refresh_orderings(refreshed oid[]) RETURNS void
LANGUAGE plpgsql AS $fn$
DECLARE
  statement text;
BEGIN
  FOR statement IN
    SELECT format('ALTER COLLATION %I.%I REFRESH VERSION', n.nspname, c.collname)
      FROM pg_collation c JOIN pg_namespace n ON n.oid = c.collnamespace
     WHERE c.oid = ANY (refreshed) AND c.oid <> )sql" + DEFAULT_COLLATION_OID + R"sql(
  LOOP
    EXECUTE statement;
  END LOOP;
  IF )sql" + DEFAULT_COLLATION_OID + R"sql( = ANY (refreshed) THEN
    EXECUTE format('ALTER DATABASE %I REFRESH COLLATION VERSION', current_database());
  END IF;
  DROP SCHEMA IF EXISTS )sql" + REPAIR_SCHEMA + R"sql( CASCADE;
END $fn$;)sql";

// The indexes whose order depends on a drifted ordering and that this repair has not rebuilt yet. An index
// depends on an ordering through the collations of its key columns (indcollation, which holds the default's oid
// for a column of the database's ordering), through a collation named inside its expressions or predicate
// (pg_depend; the default ordering is never recorded there, so on a drift of the database's ordering every
// index with an expression or a predicate is taken), and through text inside a composite or range key, taken on
// any drift. Everything else (numbers, dates, text in "C") keeps its order and is left alone. Partitioned indexes
// are only the sum of their partitions' indexes, which are listed themselves; catalogs and other sessions'
// temporary tables are not the application's.
const std::string LIST_INDEXES = std::string(R"sql(
WITH drifted AS (SELECT unnest($1::oid[]) AS coll)
SELECT i.indexrelid::text, ic.relname::text, t.relname::text, n.nspname::text
  FROM pg_index i
  JOIN pg_class ic ON ic.oid = i.indexrelid
  JOIN pg_class t ON t.oid = i.indrelid
  JOIN pg_namespace n ON n.oid = ic.relnamespace
 WHERE ic.relkind = 'i'
   AND n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname !~ '^pg_(toast|temp_|toast_temp_)'
   AND NOT EXISTS (SELECT 1 FROM )sql") + REPAIR_SCHEMA + R"sql(.collation_repair r WHERE r.index_oid = i.indexrelid)
   AND (EXISTS (SELECT 1 FROM unnest(i.indcollation::oid[]) k(coll) JOIN drifted USING (coll))
        OR EXISTS (SELECT 1 FROM pg_depend d JOIN drifted ON drifted.coll = d.refobjid
                    WHERE d.classid = 'pg_class'::regclass AND d.objid = i.indexrelid
                      AND d.refclassid = 'pg_collation'::regclass)
        OR ($2::bool AND (i.indexprs IS NOT NULL OR i.indpred IS NOT NULL))
        OR EXISTS (SELECT 1 FROM pg_attribute a JOIN pg_type ty ON ty.oid = a.atttypid
                     LEFT JOIN pg_type el ON el.oid = ty.typelem AND ty.typcategory = 'A'
                    WHERE a.attrelid = i.indexrelid AND a.attnum > 0
                      AND (ty.typtype IN ('c', 'r', 'm') OR el.typtype IN ('c', 'r', 'm'))))
 ORDER BY n.nspname, t.relname, ic.relname)sql";

const std::string REBUILD_INDEX =
    "SELECT failed_state, failed_message, coalesce(failed_detail, '') FROM pg_temp.orvessa_rebuild_index($1::oid, $2)";
const std::string REFRESH_ORDERINGS = "SELECT pg_temp.orvessa_refresh_orderings($1::oid[])::text";

struct Index {
    std::string oid;
    std::string name;
    std::string table;
    std::string schema;
};

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

std::string table_text(const Index& index) {
    return index.schema == "public" ? quoted(index.table) : quoted(index.schema) + "." + quoted(index.table);
}

// The versions this repair rebuilds for, in one text: a later start with the same text continues it.
std::string repair_target(const std::vector<OrderingDrift>& drift) {
    std::string target;
    for (const auto& d : drift) target += (target.empty() ? "" : " ") + d.oid + "=" + d.actual;
    return target;
}

std::string oid_array(const std::vector<OrderingDrift>& drift) {
    std::string array = "{";
    for (const auto& d : drift) array += (array.size() > 1 ? "," : "") + d.oid;
    return array + "}";
}

bool database_drifted(const std::vector<OrderingDrift>& drift) {
    for (const auto& d : drift)
        if (d.oid == DEFAULT_COLLATION_OID) return true;
    return false;
}

Expected<std::vector<Index>> indexes_to_rebuild(DbConnection& db, const std::vector<OrderingDrift>& drift) {
    auto rows = db.query_rows(LIST_INDEXES, {oid_array(drift), database_drifted(drift) ? "true" : "false"});
    if (!rows) return fail(rows.error());
    std::vector<Index> indexes;
    for (const auto& row : *rows) {
        Index index;
        for (auto [column, field] : {std::pair{0, &index.oid}, {1, &index.name}, {2, &index.table}, {3, &index.schema}}) {
            auto text = row.text_at(column);
            if (!text) return fail(text.error());
            *field = *text;
        }
        indexes.push_back(std::move(index));
    }
    return indexes;
}

// The dialog's sentence for an index that could not be rebuilt: the index and its table first, then what the
// user can do, then the server's own text. A snapshot would not help: it holds the same rows and indexes.
std::string rebuild_failure(const Index& index, const std::string& state, const std::string& message,
                            const std::string& detail) {
    const std::string server = message + (detail.empty() ? "" : " (" + detail + ")");
    const std::string what = "The index " + quoted(index.name) + " of the table " + table_text(index);
    if (state == "23505")
        return what + " no longer holds under the system's new text ordering: some of its rows repeat a value it "
                      "must keep unique (the old ordering hid them from it), so keep one row of each repeated "
                      "value and change or delete the others, or ask Varnholt support to do so, before starting "
                      "again: " + server;
    return what + " could not be rebuilt for the system's new text ordering, and Varnholt Orvessa cannot start "
                  "until it is; ask Varnholt support for help: " + server;
}

// One index, rebuilt and recorded as done by one statement.
Status rebuild_index(DbConnection& db, const Index& index, const std::string& target) {
    auto failed = db.query_optional_row(REBUILD_INDEX, {index.oid, target});
    if (!failed) return fail(rebuild_failure(index, "", failed.error(), ""));
    if (!*failed) return {};
    std::string parts[3];
    for (int column = 0; column < 3; ++column) {
        auto text = (*failed)->text_at(column);
        if (!text) return fail(text.error());
        parts[column] = *text;
    }
    return fail(rebuild_failure(index, parts[0], parts[1], parts[2]));
}

// Makes the progress record and keeps of it only what belongs to this repair; the number of indexes done.
Expected<std::int64_t> open_progress(DbConnection& db, const std::string& target) {
    if (auto made = db.run_script(MAKE_PROGRESS); !made) return fail(made.error());
    if (auto kept = db.execute(FORGET_OTHER_TARGETS, {target}); !kept) return fail(kept.error());
    auto done = db.query_single_row(COUNT_DONE);
    if (!done) return fail(done.error());
    return done->int64_at(0);
}

}  // namespace

Expected<std::vector<OrderingDrift>> find_ordering_drift(DbConnection& db) {
    std::vector<OrderingDrift> drift;
    auto row = db.query_single_row(FIND_DATABASE_DRIFT);
    if (!row) return fail(row.error());
    auto recorded = row->text_at(0);
    if (!recorded) return fail(recorded.error());
    auto actual = row->text_at(1);
    if (!actual) return fail(actual.error());
    if (!recorded->empty() && !actual->empty() && *recorded != *actual)
        drift.push_back({DEFAULT_COLLATION_OID, "the database's text ordering", *recorded, *actual});

    auto rows = db.query_rows(FIND_COLLATION_DRIFT);
    if (!rows) return fail(rows.error());
    for (const auto& r : *rows) {
        OrderingDrift d;
        for (auto [column, field] : {std::pair{0, &d.oid}, {1, &d.name}, {2, &d.recorded}, {3, &d.actual}}) {
            auto text = r.text_at(column);
            if (!text) return fail(text.error());
            *field = *text;
        }
        d.name = "the collation " + d.name;
        drift.push_back(std::move(d));
    }
    return drift;
}

Status repair_ordering_drift(DbConnection& db, const std::vector<OrderingDrift>& drift, Logger& logger) {
    const std::string target = repair_target(drift);
    if (auto made = db.run_script(MAKE_FUNCTIONS); !made)
        return fail("The indexes of the database could not be rebuilt: " + made.error());
    auto done = open_progress(db, target);
    if (!done) return fail("The indexes of the database could not be rebuilt: " + done.error());
    auto indexes = indexes_to_rebuild(db, drift);
    if (!indexes) return fail("The indexes of the database could not be rebuilt: " + indexes.error());

    logger.log(TARGET, "rebuilding " + std::to_string(indexes->size()) + " indexes that depend on a changed ordering" +
                           (*done > 0 ? "; an earlier start rebuilt " + std::to_string(*done) + " already" : ""));
    std::size_t count = 0;
    for (const auto& index : *indexes) {
        if (auto rebuilt = rebuild_index(db, index, target); !rebuilt) return rebuilt;
        logger.log(TARGET, "rebuilt the index " + quoted(index.name) + " of the table " + table_text(index) + " (" +
                               std::to_string(++count) + " of " + std::to_string(indexes->size()) + ")");
    }
    // Only now: a version refreshed before its last index was rebuilt would hide the rest from every later start.
    if (auto refreshed = db.query_single_row(REFRESH_ORDERINGS, {oid_array(drift)}); !refreshed)
        return fail("The new text ordering could not be recorded in the database: " + refreshed.error());
    return {};
}

}  // namespace orvessa
