// The collation check against real clusters: one ordered by a generated locale whose recorded versions are made
// stale, as an operating-system or ICU upgrade leaves them, and one in the C ordering, which records no version.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>

#include "database/collation.h"
#include "database/collation_repair.h"
#include "postgres/pg_support.h"

namespace orvessa {
namespace {

namespace fs = std::filesystem;
using test::PgFixture;
using test::write_file;

// Builds a cluster with initdb, starts PostgresService on it and runs CollationCheck, then reads
// the result from the log and from pg_database. One test puts a false version into the catalog and
// expects a rebuild of the indexes and a corrected version; the other uses the C locale and
// expects no rebuild. make_cluster has to finish before started_service is called, so that the
// service finds a cluster with the wanted locale.
constexpr const char* LOCALE = "fr_FR.UTF-8";
constexpr const char* PASSWORD = "test-password";

class CollationTest : public PgFixture {
protected:
    // A cluster made with the given locale; PostgresService then starts it as it starts any existing cluster.
    bool make_cluster(const std::string& locale) {
        fs::path pwfile = dir_.path() / "pw";
        // initdb takes the first line of this file as the superuser's password.
        write_file(pwfile, std::string(PASSWORD) + "\n");
        Command initdb{test::embedded_pg_root() / "bin" / "initdb",
                       {"--pgdata=" + pgdata().string(), "--auth=scram-sha-256", "--username=varnholt",
                        "--pwfile=" + pwfile.string(), "--encoding=UTF8", "--locale=" + locale, "--lc-messages=C"},
                       std::nullopt,
                       {{"LC_MESSAGES", "C"}}};
        auto made = run_to_completion(initdb, "postgres", "Setting up the test database", logger_);
        EXPECT_TRUE(made) << made.error() << "\n" << log_text();
        return bool(made);
    }

    // A started server on a cluster in the generated locale, or a failed test: without the locale there is no
    // versioned ordering to test, and that must not pass as a success.
    std::shared_ptr<PostgresService> versioned_server() {
        if (std::system("locale -a 2>/dev/null | grep -qi '^fr_FR.utf-*8$'") != 0) {
            ADD_FAILURE() << "the locale " << LOCALE << " is missing; generate it as root with "
                          << "'localedef -i fr_FR -f UTF-8 fr_FR.UTF-8' (the test suite's setup does so as root)";
            return nullptr;
        }
        if (!make_cluster(LOCALE)) return nullptr;
        auto service = started_service();
        return HasFailure() ? nullptr : service;
    }

    std::string query_text(PostgresService& service, const std::string& sql,
                           const std::string& database = APP_DATABASE) {
        auto db = connect(service, database);
        if (!db) return "no connection: " + db.error();
        auto row = db->query_single_row(sql);
        if (!row) return "failed: " + row.error();
        return row->text_at(0).value_or("?");
    }

    void run(PostgresService& service, const std::string& sql, const std::string& database = APP_DATABASE) {
        auto db = connect(service, database);
        ASSERT_TRUE(db) << db.error();
        auto done = db->run_script(sql);
        ASSERT_TRUE(done) << done.error();
    }

    // The file an index's entries are in; a rebuild gives it a new one.
    std::string storage_of(PostgresService& service, const std::string& index) {
        return query_text(service, "SELECT relfilenode::text FROM pg_class WHERE relname = '" + index + "'");
    }

    std::map<std::string, std::string> files_of(PostgresService& service, const std::vector<std::string>& indexes) {
        std::map<std::string, std::string> files;
        for (const auto& index : indexes) files[index] = storage_of(service, index);
        return files;
    }

    std::string database_version(PostgresService& service) {
        return query_text(service, "SELECT coalesce(datcollversion, 'none') FROM pg_database WHERE datname = 'orvessa'",
                          "postgres");
    }

    std::string progress_schemas(PostgresService& service) {
        return query_text(service, std::string("SELECT count(*)::text FROM pg_namespace WHERE nspname = '") +
                                       REPAIR_SCHEMA + "'");
    }
};

// The selection: only what depends on the drifted ordering is rebuilt; numbers, text in "C" and text in another
// collation keep their files.
TEST_F(CollationTest, AStaleDatabaseVersionRebuildsWhatDependsOnItAndIsRefreshed) {
    auto service = versioned_server();
    ASSERT_TRUE(service);
    run(*service,
        "CREATE TABLE names (id int PRIMARY KEY, n text UNIQUE, c text COLLATE \"C\", u text COLLATE \"und-x-icu\");"
        "CREATE INDEX names_lower ON names (lower(n));"
        "CREATE INDEX names_c ON names (c);"
        "CREATE INDEX names_u ON names (u);"
        "CREATE INDEX names_recent ON names (id) WHERE n > 'm';"
        "INSERT INTO names VALUES (1, 'é', 'é', 'é'), (2, 'e', 'e', 'e'), (3, 'f', 'f', 'f');");
    const std::string actual = query_text(
        *service, "SELECT pg_database_collation_actual_version(oid) FROM pg_database WHERE datname = 'orvessa'");
    ASSERT_FALSE(actual.empty());
    const std::vector<std::string> rebuilt{"names_n_key", "names_lower", "names_recent"};
    const std::vector<std::string> kept{"names_pkey", "names_c", "names_u"};
    auto before = files_of(*service, rebuilt);
    auto before_kept = files_of(*service, kept);

    // What an upgrade of the C library looks like to the cluster.
    run(*service, "UPDATE pg_database SET datcollversion = '0.0' WHERE datname = 'orvessa'", "postgres");
    CollationCheck check(service, logger_);
    auto checked = check.start();
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_NE(log_text().find("(version 0.0, now " + actual + "): rebuilding the indexes of the database"),
              std::string::npos)
        << log_text();
    EXPECT_NE(log_text().find("rebuilt the indexes of the database"), std::string::npos);
    EXPECT_EQ(database_version(*service), actual);
    for (const auto& [index, file] : files_of(*service, rebuilt)) EXPECT_NE(file, before[index]) << index;
    EXPECT_EQ(files_of(*service, kept), before_kept);
    EXPECT_EQ(progress_schemas(*service), "0");

    // Once refreshed, the next start finds nothing to do.
    const std::size_t rebuilding = test::occurrences(log_text(), "rebuilding");
    ASSERT_TRUE(check.start());
    EXPECT_EQ(test::occurrences(log_text(), "rebuilding"), rebuilding);
}

// Collations of pg_collation, ICU's and the C library's, with a name that needs quoting: the indexes that use
// them are rebuilt and their versions refreshed, while the database's own ordering was not touched.
TEST_F(CollationTest, StaleCollationVersionsRebuildTheirIndexesAndAreRefreshed) {
    auto service = versioned_server();
    ASSERT_TRUE(service);
    run(*service,
        "CREATE COLLATION \"Sort \"\"order\"\"; x\" (provider = icu, locale = 'und');"
        "CREATE TABLE labels (l text COLLATE \"Sort \"\"order\"\"; x\" UNIQUE, f text COLLATE \"fr_FR.utf8\","
        "                     n text UNIQUE);"
        "CREATE INDEX labels_f ON labels (f);"
        "INSERT INTO labels VALUES ('b', 'b', 'b'), ('a', 'a', 'a');");
    const std::string versions =
        "SELECT string_agg(coalesce(collversion, 'none'), ' ' ORDER BY collname) FROM pg_collation "
        "WHERE collname IN ('Sort \"order\"; x', 'fr_FR.utf8')";
    const std::string actual = query_text(*service, versions);
    auto before = files_of(*service, {"labels_l_key", "labels_f", "labels_n_key"});

    run(*service, "UPDATE pg_collation SET collversion = '0.0' WHERE collname IN ('Sort \"order\"; x', 'fr_FR.utf8')");
    CollationCheck check(service, logger_);
    auto checked = check.start();
    ASSERT_TRUE(checked) << checked.error() << "\n" << log_text();
    EXPECT_EQ(query_text(*service, versions), actual);
    EXPECT_NE(log_text().find("the collation public.\"Sort \"\"order\"\"; x\" changed its text ordering"),
              std::string::npos)
        << log_text();
    auto after = files_of(*service, {"labels_l_key", "labels_f", "labels_n_key"});
    EXPECT_NE(after["labels_l_key"], before["labels_l_key"]);
    EXPECT_NE(after["labels_f"], before["labels_f"]);
    EXPECT_EQ(after["labels_n_key"], before["labels_n_key"]);
    EXPECT_NE(database_version(*service), "0.0");
}

// A real change of ordering under a unique index: ICU rules that reorder the letters, as a library upgrade
// may. The index, sorted the old way, no longer finds existing values, so repeated values get in; rebuilding it
// the new way then fails. The start fails with one sentence that names the index and its table, the repeated
// key and what to do; the versions stay stale until the rows are mended, and then the repair completes.
TEST_F(CollationTest, AUniqueIndexThatNoLongerHoldsNamesItsRowsUntilTheyAreMended) {
    auto service = versioned_server();
    ASSERT_TRUE(service);
    run(*service,
        "CREATE COLLATION shifting (provider = icu, locale = 'und');"
        "CREATE TABLE words (w text COLLATE shifting UNIQUE);"
        "INSERT INTO words VALUES ('a'), ('b'), ('c'), ('d'), ('e');"
        "UPDATE pg_collation SET collicurules = '&a<e<d<c<b' WHERE collname = 'shifting';");
    // A new session sees the new ordering; the old index lets the repeated values through.
    run(*service, "INSERT INTO words VALUES ('b'); INSERT INTO words VALUES ('e');");
    ASSERT_EQ(query_text(*service, "SELECT count(*)::text FROM words"), "7");
    // An upgrade of the system moves the C library and ICU together.
    run(*service, "UPDATE pg_collation SET collversion = '0.0' WHERE collname = 'shifting'");
    run(*service, "UPDATE pg_database SET datcollversion = '0.0' WHERE datname = 'orvessa'", "postgres");

    CollationCheck check(service, logger_);
    for (int start = 0; start < 2; ++start) {
        auto checked = check.start();
        ASSERT_FALSE(checked);
        const std::string& text = checked.error();
        EXPECT_EQ(text.find("The index \"words_w_key\" of the table \"words\" no longer holds under the system's new "
                            "text ordering"),
                  0u)
            << text;
        EXPECT_NE(text.find("keep one row of each repeated value and change or delete the others"), std::string::npos)
            << text;
        EXPECT_NE(text.find("could not create unique index \"words_w_key\" (Key (w)=("), std::string::npos) << text;
        EXPECT_NE(text.find("is duplicated.)"), std::string::npos) << text;
        EXPECT_EQ(text.find("snapshot"), std::string::npos) << text;
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
        EXPECT_EQ(query_text(*service, "SELECT collversion FROM pg_collation WHERE collname = 'shifting'"), "0.0");
        EXPECT_EQ(database_version(*service), "0.0");
    }

    // The user (or support) keeps one row of each value; the next start completes the repair.
    run(*service,
        "SET enable_indexscan = off; SET enable_bitmapscan = off; SET enable_indexonlyscan = off;"
        "DELETE FROM words a USING words b WHERE a.w = b.w AND a.ctid > b.ctid;");
    auto checked = check.start();
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_NE(query_text(*service, "SELECT collversion FROM pg_collation WHERE collname = 'shifting'"), "0.0");
    EXPECT_NE(database_version(*service), "0.0");
    EXPECT_EQ(progress_schemas(*service), "0");
}

// A start cut off in the middle of the repair (here its connection is ended while it waits for a table another
// session holds): the next start keeps what was rebuilt and does only the rest, and the version is refreshed
// only then.
TEST_F(CollationTest, AnInterruptedRepairResumesWhereItStopped) {
    auto service = versioned_server();
    ASSERT_TRUE(service);
    run(*service,
        "CREATE TABLE a_first (n text UNIQUE); CREATE TABLE b_held (n text UNIQUE); CREATE TABLE c_last (n text UNIQUE);"
        "INSERT INTO a_first VALUES ('x'); INSERT INTO b_held VALUES ('x'); INSERT INTO c_last VALUES ('x');"
        "UPDATE pg_database SET datcollversion = '0.0' WHERE datname = 'orvessa';");
    const std::vector<std::string> indexes{"a_first_n_key", "b_held_n_key", "c_last_n_key"};
    auto before = files_of(*service, indexes);

    // Declared first so that it is waited for last: a failed assertion must release the held table before the
    // test waits for the check that is blocked on it.
    std::future<Status> first;
    auto holder = connect(*service, APP_DATABASE);
    ASSERT_TRUE(holder) << holder.error();
    auto held = holder->begin();
    ASSERT_TRUE(held) << held.error();
    ASSERT_TRUE(held->run_script("LOCK TABLE b_held IN ROW EXCLUSIVE MODE"));

    CollationCheck check(service, logger_);
    first = std::async(std::launch::async, [&] { return check.start(); });
    // The check's session waits for the held table; end it as a killed process or a lost connection would.
    const std::string waiting =
        "SELECT pid::text FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = 'orvessa' "
        "AND pid <> pg_backend_pid()";
    std::string pid;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        auto db = connect(*service, APP_DATABASE);
        ASSERT_TRUE(db) << db.error();
        auto row = db->query_optional_row(waiting);
        ASSERT_TRUE(row) << row.error();
        if (*row) {
            pid = (*row)->text_at(0).value_or("");
            break;
        }
        ASSERT_NE(first.wait_for(std::chrono::milliseconds(20)), std::future_status::ready) << test::error_of(first.get());
    }
    ASSERT_FALSE(pid.empty()) << "the check never waited for the held table\n" << log_text();
    EXPECT_EQ(query_text(*service, "SELECT pg_terminate_backend(" + pid + ")::text"), "true");
    auto interrupted = first.get();
    ASSERT_FALSE(interrupted);
    EXPECT_EQ(interrupted.error().find("The index \"b_held_n_key\" of the table \"b_held\" could not be rebuilt"), 0u)
        << interrupted.error();
    ASSERT_TRUE(held->rollback());

    auto middle = files_of(*service, indexes);
    EXPECT_NE(middle["a_first_n_key"], before["a_first_n_key"]);
    EXPECT_EQ(middle["b_held_n_key"], before["b_held_n_key"]);
    EXPECT_EQ(middle["c_last_n_key"], before["c_last_n_key"]);
    EXPECT_EQ(database_version(*service), "0.0");

    auto resumed = check.start();
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_NE(log_text().find("rebuilding 2 indexes that depend on a changed ordering; an earlier start rebuilt 1 already"),
              std::string::npos)
        << log_text();
    auto after = files_of(*service, indexes);
    EXPECT_EQ(after["a_first_n_key"], middle["a_first_n_key"]);
    EXPECT_NE(after["b_held_n_key"], middle["b_held_n_key"]);
    EXPECT_NE(after["c_last_n_key"], middle["c_last_n_key"]);
    EXPECT_NE(database_version(*service), "0.0");
    EXPECT_EQ(progress_schemas(*service), "0");
}

// What an earlier repair recorded for versions that have since changed again counts for nothing: an index
// rebuilt for those is rebuilt again for today's.
TEST_F(CollationTest, ARepairLeftForOtherVersionsStartsOver) {
    auto service = versioned_server();
    ASSERT_TRUE(service);
    run(*service, std::string("CREATE TABLE a_first (n text UNIQUE); CREATE TABLE b_next (n text UNIQUE);"
                              "CREATE SCHEMA ") + REPAIR_SCHEMA + "; CREATE TABLE " + REPAIR_SCHEMA +
                      ".collation_repair (index_oid oid PRIMARY KEY, target text NOT NULL);"
                      "INSERT INTO " + REPAIR_SCHEMA +
                      ".collation_repair VALUES ('a_first_n_key'::regclass, '100=0.5');"
                      "UPDATE pg_database SET datcollversion = '0.0' WHERE datname = 'orvessa';");
    auto before = files_of(*service, {"a_first_n_key", "b_next_n_key"});
    CollationCheck check(service, logger_);
    auto checked = check.start();
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_NE(log_text().find("rebuilding 2 indexes that depend on a changed ordering\n"), std::string::npos)
        << log_text();
    auto after = files_of(*service, {"a_first_n_key", "b_next_n_key"});
    EXPECT_NE(after["a_first_n_key"], before["a_first_n_key"]);
    EXPECT_NE(after["b_next_n_key"], before["b_next_n_key"]);
    EXPECT_EQ(progress_schemas(*service), "0");
}

TEST_F(CollationTest, TheCOrderingHasNothingToCheck) {
    ASSERT_TRUE(make_cluster("C"));
    auto service = started_service();
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(database_version(*service), "none");
    CollationCheck check(service, logger_);
    ASSERT_TRUE(check.start());
    EXPECT_EQ(log_text().find("rebuilding"), std::string::npos);
}

}  // namespace
}  // namespace orvessa
