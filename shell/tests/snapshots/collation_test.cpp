// The collation check against real clusters: one ordered by a generated locale whose recorded version is made
// stale, as an operating-system upgrade leaves it, and one in the C ordering, which records no version.
#include <gtest/gtest.h>

#include <cstdlib>

#include "postgres/pg_support.h"
#include "services/postgres/collation.h"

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

    // A failure comes back as text instead of ending the test, so a comparison with the expected
    // value prints the reason. A null shows as "?".
    std::string query_text(PostgresService& service, const std::string& database, const std::string& sql) {
        auto db = connect(service, database);
        if (!db) return "no connection: " + db.error();
        auto row = db->query_single_row(sql);
        if (!row) return "failed: " + row.error();
        return row->text_at(0).value_or("?");
    }

    // ASSERT leaves only this helper: the failure is recorded, but the calling test goes on.
    void run(PostgresService& service, const std::string& database, const std::string& sql) {
        auto db = connect(service, database);
        ASSERT_TRUE(db) << db.error();
        auto done = db->run_script(sql);
        ASSERT_TRUE(done) << done.error();
    }
};

TEST_F(CollationTest, AStaleRecordedVersionRebuildsTheIndexesAndIsRefreshed) {
    // With -i and -* the pattern accepts both spellings, fr_FR.utf8 and fr_FR.UTF-8. A non-zero
    // result means that no line matched.
    if (std::system("locale -a 2>/dev/null | grep -qi '^fr_FR.utf-*8$'") != 0)
        GTEST_SKIP() << "the locale " << LOCALE << " is missing; generate it as root with "
                     << "'localedef -i fr_FR -f UTF-8 fr_FR.UTF-8' (the test suite's setup does so when it can)";
    ASSERT_TRUE(make_cluster(LOCALE));
    auto service = started_service();
    // Stops here if the start recorded a failure, before service is dereferenced.
    ASSERT_FALSE(HasFailure());
    // UNIQUE creates an index on text, whose order depends on the locale; this gives the rebuild
    // something to work on.
    run(*service, APP_DATABASE, "CREATE TABLE names (n text UNIQUE); INSERT INTO names VALUES ('é'), ('e'), ('f');");
    const std::string actual =
        query_text(*service, APP_DATABASE,
                   "SELECT pg_database_collation_actual_version(oid) FROM pg_database WHERE datname = 'orvessa'");
    ASSERT_FALSE(actual.empty());

    // What an upgrade of the C library looks like to the cluster.
    run(*service, "postgres", "UPDATE pg_database SET datcollversion = '0.0' WHERE datname = 'orvessa'");
    CollationCheck check(service, logger_);
    auto checked = check.start();
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_NE(log_text().find("(version 0.0, now " + actual + "): rebuilding the indexes of the database"),
              std::string::npos)
        << log_text();
    EXPECT_NE(log_text().find("rebuilt the indexes of the database"), std::string::npos);
    EXPECT_EQ(query_text(*service, "postgres", "SELECT datcollversion FROM pg_database WHERE datname = 'orvessa'"),
              actual);

    // Once refreshed, the next start finds nothing to do.
    const std::size_t rebuilt = test::occurrences(log_text(), "rebuilding the indexes");
    // The log keeps the lines of the first run, so the count is compared and not the mere presence
    // of the text.
    ASSERT_TRUE(check.start());
    EXPECT_EQ(test::occurrences(log_text(), "rebuilding the indexes"), rebuilt);
}

TEST_F(CollationTest, TheCOrderingHasNothingToCheck) {
    ASSERT_TRUE(make_cluster("C"));
    auto service = started_service();
    ASSERT_FALSE(HasFailure());
    // The missing version is a null, which coalesce turns into a word the test can compare.
    EXPECT_EQ(query_text(*service, "postgres",
                         "SELECT coalesce(datcollversion, 'none') FROM pg_database WHERE datname = 'orvessa'"),
              "none");
    CollationCheck check(service, logger_);
    ASSERT_TRUE(check.start());
    EXPECT_EQ(log_text().find("rebuilding"), std::string::npos);
}

}  // namespace
}  // namespace orvessa
