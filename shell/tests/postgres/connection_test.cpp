// The shell's database connection against a real server: statements, rows, transactions and error texts.
#include <gtest/gtest.h>

#include <chrono>

#include "postgres/pg_support.h"

namespace orvessa {
namespace {

using test::PgFixture;

// Runs SQL through DbConnection against a live PostgreSQL server and checks the values, row
// counts, rollbacks and exact error texts that come back. SetUp starts a server on this test's own
// temporary cluster, so tables made in one test are not seen by another. The test body then opens
// one or more sessions through open(), or calls connect() directly where the login itself is meant
// to fail. Connections are locals of the test body, so they are destroyed before the inherited
// TearDown stops the server.
class ConnectionTest : public PgFixture {
protected:
    void SetUp() override {
        PgFixture::SetUp();
        service_ = started_service();
        // started_service() reports a failed start with EXPECT and still returns the service, so
        // this check turns it into a fatal failure and the test body does not run.
        ASSERT_FALSE(HasFailure());
    }

    DbConnection open(const std::string& database = APP_DATABASE) {
        auto connection = connect(*service_, database);
        EXPECT_TRUE(connection) << connection.error();
        // The connection is a member of the local result, so a plain return would try to copy it;
        // the move hands ownership to the caller.
        return std::move(*connection);
    }

    static constexpr const char* PASSWORD = test::TEMPLATE_PASSWORD;
    std::shared_ptr<PostgresService> service_;
};

TEST_F(ConnectionTest, ReadsRowsByPositionAndChecksTheirTypes) {
    DbConnection db = open();
    auto row = db.query_single_row("SELECT count(*) FROM pg_database WHERE datname <> $1", {"x"});
    ASSERT_TRUE(row) << row.error();
    auto count = row->int64_at(0);
    ASSERT_TRUE(count) << count.error();
    EXPECT_GE(*count, 3);  // postgres, template0, template1, orvessa

    // The casts fix each column's type: text, bool, a NULL text and int4. The int4 in column 3
    // shows that int64_at does not widen: it took count(*) above because that is int8.
    row = db.query_single_row("SELECT $1::text, 'a' IS NOT NULL, NULL::text, 7::int4", {"päßwörd"});
    ASSERT_TRUE(row) << row.error();
    EXPECT_EQ(row->text_at(0).value_or("?"), "päßwörd");
    EXPECT_EQ(row->bool_at(1).value_or(false), true);
    // A NULL or a column of another type is an internal error, not a made-up value.
    EXPECT_EQ(test::error_of(row->text_at(2)), "column 2 of the result is NULL");
    EXPECT_EQ(test::error_of(row->int64_at(3)), "column 3 of the result is not of type int8");
    EXPECT_EQ(test::error_of(row->bool_at(0)), "column 0 of the result is not of type bool");
    // The row has columns 0 to 3, so an index past the end must also come back as an error.
    EXPECT_FALSE(row->text_at(9));
}

// query_single_row accepts exactly one row, query_optional_row zero or one, and query_rows takes
// both. Zero rows are therefore an error for the first but an empty optional inside a success for
// the second.
TEST_F(ConnectionTest, SingleAndOptionalRowsInsistOnTheirCounts) {
    DbConnection db = open();
    const std::string none = "SELECT 1 WHERE false";
    const std::string two = "SELECT * FROM (VALUES (1), (2)) AS v(n)";

    EXPECT_FALSE(db.query_single_row(none));
    EXPECT_FALSE(db.query_single_row(two));
    auto optional_none = db.query_optional_row(none);
    ASSERT_TRUE(optional_none) << optional_none.error();
    EXPECT_FALSE(optional_none->has_value());
    EXPECT_FALSE(db.query_optional_row(two));
    auto rows = db.query_rows(two);
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(rows->size(), 2u);
}

TEST_F(ConnectionTest, ServerErrorsAreThePrimaryMessageAlone) {
    DbConnection db = open();
    // Makes the first case below fail as a duplicate.
    ASSERT_TRUE(db.run_script("CREATE TABLE x (id int)"));
    struct Case {
        const char* sql;
        const char* text;
    };
    const Case cases[] = {
        {"CREATE TABLE x (id int)", R"(relation "x" already exists)"},
        {"SELEC 1", R"(syntax error at or near "SELEC")"},
        {"SELECT 1/0", "division by zero"},
        // A script stops at its first failing statement and reports that one.
        {"SELECT 1; SELECT nope; CREATE TABLE y (id int)", R"(column "nope" does not exist)"},
    };
    for (const Case& c : cases) {
        auto result = db.run_script(c.sql);
        ASSERT_FALSE(result) << c.sql;
        EXPECT_EQ(result.error(), c.text) << c.sql;
    }
    // The same texts through the extended protocol, and the connection stays usable.
    EXPECT_EQ(test::error_of(db.execute("INSERT INTO nope VALUES ($1)", {"1"})), R"(relation "nope" does not exist)");
    // Table y would come from the third statement of the last script, so a count of 0 proves
    // nothing ran after the failing one. The fallback of -1 keeps an unreadable count from passing
    // as 0.
    auto tables = db.query_single_row("SELECT count(*) FROM pg_tables WHERE tablename = 'y'");
    ASSERT_TRUE(tables) << tables.error();
    EXPECT_EQ(tables->int64_at(0).value_or(-1), 0);
}

TEST_F(ConnectionTest, DiscardedTransactionRollsBackAndTheConnectionGoesOn) {
    DbConnection db = open();
    ASSERT_TRUE(db.run_script("CREATE TABLE t (v text)"));
    {
        // The inner block ends the transaction's life without a commit. The failed INSERT has left
        // it aborted, a state in which PostgreSQL refuses further statements until a rollback, so
        // the second block can only work if dropping tx really rolled back.
        auto tx = db.begin();
        ASSERT_TRUE(tx) << tx.error();
        ASSERT_TRUE(tx->execute("INSERT INTO t VALUES ($1)", {"rolled back"}));
        auto failed = tx->run_script("INSERT INTO t VALUES (1, 2)");
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), "INSERT has more expressions than target columns");
        // Dropped here without commit.
    }
    {
        auto tx = db.begin();
        ASSERT_TRUE(tx) << tx.error();
        ASSERT_TRUE(tx->execute("INSERT INTO t VALUES ($1)", {"kept"}));
        auto committed = tx->commit();
        ASSERT_TRUE(committed) << committed.error();
    }
    auto rows = db.query_rows("SELECT v FROM t ORDER BY v");
    ASSERT_TRUE(rows) << rows.error();
    // Two rows were inserted, one per transaction; only the committed one may remain.
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].text_at(0).value_or(""), "kept");
    auto affected = db.execute("UPDATE t SET v = v || $1", {"!"});
    ASSERT_TRUE(affected) << affected.error();
    // execute returns the number of rows the statement changed, here the single row "kept".
    EXPECT_EQ(*affected, 1u);
}

TEST_F(ConnectionTest, ConnectFailuresAreOneLine) {
    // The server's own message for a refused login or an unknown database.
    auto wrong_password = connect(service_->port(), "not the password", APP_DATABASE);
    ASSERT_FALSE(wrong_password);
    EXPECT_EQ(wrong_password.error(), R"(password authentication failed for user "varnholt")");
    auto no_database = connect(*service_, "nope");
    ASSERT_FALSE(no_database);
    EXPECT_EQ(no_database.error(), R"(database "nope" does not exist)");

    // Nothing listens: the client's own description, folded into one line, at once.
    std::uint16_t closed = test::free_port();
    // The steady clock is not moved by changes to the system time, so the measured wait stays
    // true.
    auto begun = std::chrono::steady_clock::now();
    auto refused = connect(closed, PASSWORD, APP_DATABASE);
    auto took = std::chrono::steady_clock::now() - begun;
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("127.0.0.1"), std::string::npos) << refused.error();
    EXPECT_NE(refused.error().find("Connection refused"), std::string::npos) << refused.error();
    EXPECT_EQ(refused.error().find('\n'), std::string::npos) << refused.error();
    // A refused connection must not use up the connect timeout; the extra second is slack for a
    // slow machine.
    EXPECT_LT(took, std::chrono::seconds(DB_CONNECT_TIMEOUT_SECONDS + 1));
}

TEST_F(ConnectionTest, ADroppedConnectionFailsTheNextOperation) {
    DbConnection victim = open();
    // Read as text because text_at takes only text columns and the pid goes on as a text
    // parameter, which the next query casts back to int.
    auto pid_row = victim.query_single_row("SELECT pg_backend_pid()::text");
    ASSERT_TRUE(pid_row) << pid_row.error();
    // A second session is needed to end the first one, and it must outlive it for the last check.
    DbConnection admin = open("postgres");
    auto killed = admin.query_single_row("SELECT pg_terminate_backend($1::int)", {*pid_row->text_at(0)});
    ASSERT_TRUE(killed) << killed.error();

    auto after = victim.run_script("SELECT 1");
    ASSERT_FALSE(after);
    EXPECT_FALSE(after.error().empty());
    EXPECT_EQ(after.error().find('\n'), std::string::npos) << after.error();
    // Later operations fail too, and closing twice is harmless.
    EXPECT_FALSE(victim.query_rows("SELECT 1"));
    victim.close();
    victim.close();
    // After close() the error is a fixed text of the connection's own, no longer the one from the
    // lost session.
    EXPECT_EQ(test::error_of(victim.run_script("SELECT 1")), "the database connection is closed");
    EXPECT_TRUE(admin.run_script("SELECT 1"));
}

TEST_F(ConnectionTest, ServerNoticesStayOffStandardError) {
    DbConnection db = open();
    testing::internal::CaptureStderr();
    // The second CREATE raises a notice that the table exists, which libpq prints to standard
    // error by default.
    auto ran = db.run_script("CREATE TABLE IF NOT EXISTS n (id int); CREATE TABLE IF NOT EXISTS n (id int)");
    // Fetched before the assertion, so that the capture has ended even if the script failed.
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace orvessa
