// The collation check with Windows' own collation versions. PostgreSQL asks Windows for the version of an ordering
// named by a language tag (GetNLSVersionEx); initdb of 16 and newer names the cluster's ordering that way on Windows
// ("en-US"), while the 15 that Wine runs takes "English_United States.1252", which has no version. So the cluster here
// is made with the tag, as the edition's initdb makes it. A recorded version that no longer matches, as a Windows
// update leaves it, rebuilds the database's indexes and is then refreshed.
#include <gtest/gtest.h>

#include "database/collation.h"
#include "platform/paths.h"
#include "postgres/pg_support.h"

namespace orvessa {
namespace {

constexpr const char* LOCALE = "en-US";

class WinCollation : public test::PgFixture {
protected:
    // A cluster in the ordering; PostgresService then starts it as it starts any existing cluster.
    bool make_cluster(const std::string& locale) {
        std::filesystem::path pwfile = dir_.path() / "pw";
        test::write_file(pwfile, std::string(test::TEMPLATE_PASSWORD) + "\n");
        Command initdb{test::embedded_pg_root() / "bin" / platform::program_file_names("initdb").front(),
                       {"--pgdata=" + pgdata().string(), "--auth=scram-sha-256", "--username=varnholt",
                        "--pwfile=" + pwfile.string(), "--encoding=UTF8", "--locale=" + locale, "--lc-messages=C"},
                       std::nullopt,
                       {{"LC_MESSAGES", "C"}}};
        auto made = run_to_completion(initdb, "postgres", "Setting up the test database", logger_);
        EXPECT_TRUE(made) << made.error() << "\n" << log_text();
        return bool(made);
    }

    std::string query_text(PostgresService& service, const std::string& database, const std::string& sql) {
        auto db = connect(service, database);
        if (!db) return "no connection: " + db.error();
        auto row = db->query_single_row(sql);
        if (!row) return "failed: " + row.error();
        return row->text_at(0).value_or("<null>");
    }
};

TEST_F(WinCollation, AWindowsCollationVersionThatChangedRebuildsTheIndexesAndIsRefreshed) {
    ASSERT_TRUE(make_cluster(LOCALE));
    auto service = started_service();
    ASSERT_FALSE(HasFailure());
    const std::string locale =
        query_text(*service, "postgres", "SELECT datcollate FROM pg_database WHERE datname = 'orvessa'");
    const std::string recorded =
        query_text(*service, "postgres", "SELECT datcollversion FROM pg_database WHERE datname = 'orvessa'");
    const std::string actual =
        query_text(*service, "postgres",
                   "SELECT pg_database_collation_actual_version(oid) FROM pg_database WHERE datname = 'orvessa'");
    std::cout << "the cluster's ordering: " << locale << ", version " << recorded << " (the system's now: " << actual
              << ")\n";
    ASSERT_NE(actual, "<null>") << "Windows reports no version for " << locale;
    EXPECT_EQ(recorded, actual);

    auto db = connect(*service, APP_DATABASE);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->run_script("CREATE TABLE names (n text UNIQUE); INSERT INTO names VALUES ('é'), ('e'), ('f');"));
    db->close();
    // What a Windows update that changes the ordering looks like to the cluster.
    auto maintenance = connect(*service, "postgres");
    ASSERT_TRUE(maintenance) << maintenance.error();
    ASSERT_TRUE(maintenance->run_script("UPDATE pg_database SET datcollversion = '0.0' WHERE datname = 'orvessa'"));
    maintenance->close();
    CollationCheck check(service, logger_);
    auto checked = check.start();
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_NE(log_text().find("(version 0.0, now " + actual + "): rebuilding the indexes of the database"),
              std::string::npos)
        << log_text();
    EXPECT_NE(log_text().find("rebuilt the indexes of the database"), std::string::npos);
    EXPECT_EQ(query_text(*service, "postgres", "SELECT datcollversion FROM pg_database WHERE datname = 'orvessa'"),
              actual);

    const std::size_t rebuilt = test::occurrences(log_text(), "rebuilding the indexes");
    ASSERT_TRUE(check.start());
    EXPECT_EQ(test::occurrences(log_text(), "rebuilding the indexes"), rebuilt);
}

}  // namespace
}  // namespace orvessa
