// MigrationRunner against a real server: the fresh path, the update path, what it refuses, what it reads,
// and the history rows it leaves, which must read as applied to Prisma's own tool.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <set>

#include <libpq-fe.h>

#include <cstdlib>

#include "database/migration_runner.h"
#include "platform/env.h"
#include "postgres/pg_support.h"

namespace orvessa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::error_of;
using test::occurrences;
using test::PgFixture;

// The leading digits grow from name to name, so byte order is also the order in which the three
// build on each other. Folders that tests add later start at 20240601 or above and therefore sort
// behind these.
constexpr const char* INIT = "20240105090000_init";
constexpr const char* SESSIONS = "20240312143000_add_sessions";
constexpr const char* STATUS = "20240520101500_user_status";

// One row of _prisma_migrations as history() reads it. A text column that could not be read
// becomes "?", which no expectation here accepts.
struct HistoryRow {
    std::string name;
    std::string checksum;
    bool finished = false;
    bool rolled_back = false;
    // Empty only when the column is NULL, so a failure logged as an empty text would still be told
    // apart from no log at all.
    std::optional<std::string> logs;
    // 1 for an applied migration, 0 for one that failed, -1 when the column could not be read.
    std::int64_t steps = 0;
    std::string id;
    std::string finished_at;  // text form, "" when NULL
    // Kept as text like finished_at, so that two times can be compared for exact equality without
    // parsing them.
    std::string started_at;
};

// Gives each test a running server and a small db folder. Tests change the folder or the history
// table, call run() or run_ok(), then look at the outcome through fresh connections, which see
// only what was committed.
class MigrationTest : public PgFixture {
protected:
    void SetUp() override {
        PgFixture::SetUp();
        service_ = started_service();
        // A fatal assertion inside a helper returns only from that helper. Asking HasFailure()
        // here ends SetUp as well, and gtest then skips the test body instead of running it
        // without a server.
        ASSERT_FALSE(HasFailure());
        write_db_folder();
    }

    // Can be called again after the folder was removed, which the test of unreadable sources does
    // before each of its cases.
    void write_db_folder() {
        // The three migrations of a small schema, and the baseline that stands for all of them.
        add_migration(INIT, "CREATE TABLE \"User\" (id text PRIMARY KEY, email text NOT NULL);\n");
        add_migration(SESSIONS, "CREATE TABLE \"Session\" (id text PRIMARY KEY, user_id text REFERENCES \"User\");\n");
        add_migration(STATUS, "ALTER TABLE \"User\" ADD COLUMN status text NOT NULL DEFAULT 'active';\n");
        // Must describe the same schema as the three migrations together: "User" already has its
        // status column here. Running the migrations on top would fail because the tables exist,
        // so a fresh start may only record them.
        write("baseline.sql",
              "CREATE TABLE \"User\" (id text PRIMARY KEY, email text NOT NULL, status text NOT NULL DEFAULT "
              "'active');\nCREATE TABLE \"Session\" (id text PRIMARY KEY, user_id text REFERENCES \"User\");\n");
        // Each setup script leaves a mark, so that the tests see which ran, and how often.
        write("audit_setup.sql",
              "SET client_min_messages = warning;\nCREATE SCHEMA IF NOT EXISTS setup;\n"
              "CREATE TABLE IF NOT EXISTS setup.runs (n bigserial PRIMARY KEY, script text NOT NULL);\n"
              "INSERT INTO setup.runs (script) VALUES ('audit');\n");
        // This script and the next insert into the table that the audit script creates. On a new
        // database they work only if the audit script ran first.
        write("purge_tenant_function.sql", "INSERT INTO setup.runs (script) VALUES ('purge');\n");
        write("sync_setup.sql", "INSERT INTO setup.runs (script) VALUES ('sync');\n");
    }

    fs::path db_dir() const { return dir_.path() / "db"; }
    // Names are UTF-8, as the runner reads them; a plain std::string path is in the ANSI code page on Windows.
    void write(const std::string& name, const std::string& content) {
        test::write_file(db_dir() / fs::path(std::u8string(name.begin(), name.end())), content);
    }
    // Using a name a second time is meant to replace its SQL; tests rely on that to repair or
    // break a migration that exists already.
    void add_migration(const std::string& name, const std::string& sql) {
        write("migrations/" + name + "/migration.sql", sql);
    }

    // Builds a new runner each time, as a restart of the app would. Nothing carries over from one
    // call to the next except the database and the db folder.
    Status run() { return MigrationRunner(db_dir(), service_, logger_).start(); }
    // Records a failure with its error text and also returns the status, so that a caller can wrap
    // it in ASSERT_TRUE and stop there.
    Status run_ok() {
        // The log keeps growing over a test. Remembering its length first lets last_log_ hold the
        // lines of this run alone, so a search for "applying" cannot hit an earlier start.
        std::size_t before = log_text().size();
        Status result = run();
        EXPECT_TRUE(result) << error_of(result);
        last_log_ = log_text().substr(before);
        return result;
    }

    // Opens a session of its own for each call, separate from the runner's. What a test reads
    // through it has therefore been committed.
    DbConnection db() {
        auto connection = connect(*service_, APP_DATABASE);
        EXPECT_TRUE(connection) << connection.error();
        return std::move(*connection);
    }

    // Expects a query that yields one row with an integer in its first column. A failed query or a
    // NULL gives -1, which cannot be mistaken for a real count, not even for 0.
    std::int64_t count(const std::string& sql) {
        auto connection = db();
        auto row = connection.query_single_row(sql);
        EXPECT_TRUE(row) << sql << ": " << error_of(row);
        return row ? row->int64_at(0).value_or(-1) : -1;
    }
    // Looks in every schema, which is why "runs" is found although it lives in the schema setup.
    // The name is pasted into the SQL as it is, so it must not contain a quote.
    bool table_exists(const std::string& name) {
        return count("SELECT count(*) FROM information_schema.tables WHERE table_name = '" + name + "'") == 1;
    }
    // Which setup scripts ran, in order: "audit,purge,sync,…".
    std::string setup_runs() {
        // Before the first audit script there is no such table and the query below would be an
        // error. An empty result thus means that no setup script has left a mark.
        if (!table_exists("runs")) return "";
        auto connection = db();
        // The serial column n gives the order of the inserts. Two full starts read as
        // "audit,purge,sync,audit,purge,sync".
        auto row = connection.query_single_row("SELECT coalesce(string_agg(script, ',' ORDER BY n), '') FROM setup.runs");
        return row ? row->text_at(0).value_or("?") : "?";
    }

    // Rows come back in the order they were started. Rows written by one transaction share both
    // times, so the name decides between them; a NULL finished_at sorts behind the others.
    std::vector<HistoryRow> history() {
        auto connection = db();
        auto rows = connection.query_rows(
            "SELECT migration_name, checksum, finished_at IS NOT NULL, rolled_back_at IS NOT NULL, "
            "coalesce(logs, '<null>'), applied_steps_count::int8, id, coalesce(finished_at::text, ''), "
            "started_at::text FROM _prisma_migrations ORDER BY started_at, finished_at, migration_name");
        EXPECT_TRUE(rows) << error_of(rows);
        std::vector<HistoryRow> out;
        if (!rows) return out;
        for (const DbRow& r : *rows) {
            HistoryRow h;
            h.name = r.text_at(0).value_or("?");
            h.checksum = r.text_at(1).value_or("?");
            h.finished = r.bool_at(2).value_or(false);
            h.rolled_back = r.bool_at(3).value_or(false);
            std::string logs = r.text_at(4).value_or("?");
            // The query replaces NULL by the marker "<null>"; here it is turned back into an empty
            // optional.
            if (logs != "<null>") h.logs = logs;
            h.steps = r.int64_at(5).value_or(-1);
            h.id = r.text_at(6).value_or("?");
            h.finished_at = r.text_at(7).value_or("?");
            h.started_at = r.text_at(8).value_or("?");
            out.push_back(h);
        }
        return out;
    }

    // What Prisma's own tool counts as applied: finished, not rolled back.
    std::set<std::string> applied_names() {
        // Several rows may carry one name, because failed attempts stay in the table. A name
        // counts as soon as one of its rows is finished and not rolled back: two failures and one
        // success give one entry.
        std::set<std::string> names;
        for (const HistoryRow& h : history())
            if (h.finished && !h.rolled_back) names.insert(h.name);
        return names;
    }

    // The checksum computed by the server itself from the file's text, independent of the runner's code.
    std::string server_sha256(const std::string& text) {
        // The text travels as a bound parameter, so quotes in a migration do not matter. On
        // failure the result is "?", which equals no hex checksum.
        auto connection = db();
        auto row = connection.query_single_row("SELECT encode(sha256(convert_to($1, 'UTF8')), 'hex')", {text});
        return row ? row->text_at(0).value_or("?") : "?";
    }

    // Shared with every runner that run() creates, so all starts of one test meet the same server.
    std::shared_ptr<PostgresService> service_;
    // Written by run_ok() alone. After a plain run() it still holds the text of an earlier start,
    // so those tests cut the log themselves.
    std::string last_log_;
};

// Joins the parts around a real NUL character. A literal with \0 inside would be cut there on its
// way into std::string. with_nul("SELECT 1;", "") has 10 characters, the last one NUL.
std::string with_nul(const std::string& before, const std::string& after) { return before + '\0' + after; }

// Checks what every applied row must look like, whether the baseline stood in for the migration or
// its own SQL ran. Name, checksum and exact times are left to the caller.
void expect_applied_row(const HistoryRow& h) {
    // The 4 that opens the third group is the UUID version; the 8, 9, a or b that opens the fourth
    // is the variant. Only lower-case digits match.
    static const std::regex uuid_v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    EXPECT_TRUE(h.finished) << h.name;
    EXPECT_FALSE(h.rolled_back) << h.name;
    EXPECT_FALSE(h.logs) << h.name;
    // One step stands for the whole migration, not for one statement: the add_notes migration
    // below has two statements and still records 1.
    EXPECT_EQ(h.steps, 1) << h.name;
    EXPECT_TRUE(std::regex_match(h.id, uuid_v4)) << h.id;
    EXPECT_FALSE(h.started_at.empty());
}

TEST_F(MigrationTest, FreshDatabaseGetsTheBaselineAndEveryMigrationRecordedInOneTransaction) {
    ASSERT_TRUE(run_ok());
    EXPECT_NE(last_log_.find("[database schema] creating the database schema"), std::string::npos) << last_log_;
    // These words belong to the update path. Their absence shows that the migrations were recorded
    // but not run one by one.
    EXPECT_EQ(last_log_.find("applying"), std::string::npos);
    EXPECT_EQ(last_log_.find("applied"), std::string::npos);
    EXPECT_TRUE(table_exists("User"));
    EXPECT_TRUE(table_exists("Session"));

    auto rows = history();
    ASSERT_EQ(rows.size(), 3u);
    std::set<std::string> ids;
    for (const HistoryRow& h : rows) {
        expect_applied_row(h);
        ids.insert(h.id);
        // now() is the transaction's start: one value everywhere means one transaction.
        EXPECT_EQ(h.finished_at, rows[0].finished_at);
        // Both columns take now() from the same transaction, so start and finish are equal down to
        // the last digit.
        EXPECT_EQ(h.started_at, rows[0].finished_at);
        // The checksum comes from the migration's own file, although the SQL that really ran was
        // the baseline's.
        EXPECT_EQ(h.checksum, server_sha256(test::read_file(db_dir() / "migrations" / h.name / "migration.sql")));
    }
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(applied_names(), (std::set<std::string>{INIT, SESSIONS, STATUS}));
    EXPECT_EQ(setup_runs(), "audit,purge,sync");
}

TEST_F(MigrationTest, SecondStartWithoutNewFoldersOnlyRunsTheSetupScripts) {
    ASSERT_TRUE(run_ok());
    auto before = history();
    ASSERT_TRUE(run_ok());
    EXPECT_EQ(last_log_.find("creating"), std::string::npos) << last_log_;
    EXPECT_EQ(last_log_.find("applying"), std::string::npos) << last_log_;
    EXPECT_EQ(last_log_.find("applied"), std::string::npos) << last_log_;
    auto after = history();
    ASSERT_EQ(after.size(), before.size());
    // Equal ids at equal places show that the second start neither rewrote nor replaced a row.
    for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].id, before[i].id);
    // The setup scripts run at every successful start, not only when the schema changed, and so
    // must bear being repeated.
    EXPECT_EQ(setup_runs(), "audit,purge,sync,audit,purge,sync");
}

TEST_F(MigrationTest, NewFolderIsAppliedInItsOwnTransaction) {
    ASSERT_TRUE(run_ok());
    // Two statements in one file: the row counted further down exists only if the second one ran
    // too.
    add_migration("20240601000000_add_notes", "CREATE TABLE \"Note\" (id text PRIMARY KEY);\n"
                                              "INSERT INTO \"Note\" VALUES ('first');\n");
    ASSERT_TRUE(run_ok());
    EXPECT_NE(last_log_.find("[database schema] applying 20240601000000_add_notes\n"), std::string::npos) << last_log_;
    // The line break in the searched text pins the end of the message, so a longer count or a
    // trailing remark would not match.
    EXPECT_NE(last_log_.find("[database schema] applied 1 update(s)\n"), std::string::npos) << last_log_;
    // The folder is announced before its SQL runs and the total follows at the end. The test of
    // stop() relies on the first line appearing while the migration is still busy.
    EXPECT_LT(last_log_.find("applying"), last_log_.find("applied 1"));
    EXPECT_EQ(count("SELECT count(*) FROM \"Note\""), 1);
    auto rows = history();
    ASSERT_EQ(rows.size(), 4u);
    // The new row has the latest started_at, so history() puts it last.
    const HistoryRow& added = rows.back();
    EXPECT_EQ(added.name, "20240601000000_add_notes");
    expect_applied_row(added);
    // now() stands still within a transaction. A different time proves that this migration was not
    // part of the one that created the schema.
    EXPECT_NE(added.finished_at, rows[0].finished_at);
    EXPECT_EQ(added.checksum, server_sha256(test::read_file(db_dir() / "migrations" / added.name / "migration.sql")));
    EXPECT_EQ(setup_runs(), "audit,purge,sync,audit,purge,sync");
}

TEST_F(MigrationTest, SecondOfTwoNewFoldersFailsAndIsRetriedAlone) {
    ASSERT_TRUE(run_ok());
    const std::string good = "20240601000000_good";
    const std::string bad = "20240602000000_bad";
    add_migration(good, "CREATE TABLE \"Good\" (id int);\n");
    // Its first statement works; the whole migration must still vanish.
    add_migration(bad, "CREATE TABLE \"Half\" (id int);\nSELECT nope FROM \"Good\";\n");

    // run() and not run_ok(), since this start has to fail and run_ok() would report that as a
    // test failure.
    auto result = run();
    ASSERT_FALSE(result);
    // The error names the migration and adds the server's main message, without a severity word or
    // a position in the SQL.
    EXPECT_EQ(result.error(), "Database update " + bad + R"( failed: column "nope" does not exist)");
    EXPECT_TRUE(table_exists("Good"));
    EXPECT_FALSE(table_exists("Half"));
    auto rows = history();
    // Three rows from the baseline, one for the good migration and one for the failed attempt.
    ASSERT_EQ(rows.size(), 5u);
    expect_applied_row(rows[3]);
    EXPECT_EQ(rows[3].name, good);
    // This row is there although the migration's own work was rolled back, so it cannot have been
    // written in that same transaction.
    const HistoryRow& failed = rows[4];
    EXPECT_EQ(failed.name, bad);
    EXPECT_FALSE(failed.finished);
    EXPECT_TRUE(failed.rolled_back);
    EXPECT_EQ(failed.logs, std::optional<std::string>(R"(column "nope" does not exist)"));
    EXPECT_EQ(failed.steps, 0);
    EXPECT_EQ(failed.checksum, server_sha256(test::read_file(db_dir() / "migrations" / bad / "migration.sql")));
    // The setup scripts wait for a schema step that succeeded.
    EXPECT_EQ(setup_runs(), "audit,purge,sync");
    EXPECT_EQ(applied_names().count(bad), 0u);

    // The next start tries only the failed one again, and records a second failure.
    std::size_t before = log_text().size();
    // The good migration is recorded as applied by now, so "applying" must turn up once in this
    // run and name the bad one.
    EXPECT_FALSE(run());
    std::string log = log_text().substr(before);
    EXPECT_EQ(occurrences(log, "applying"), 1u) << log;
    EXPECT_NE(log.find("applying " + bad), std::string::npos) << log;
    EXPECT_EQ(count("SELECT count(*) FROM _prisma_migrations WHERE migration_name = '" + bad + "'"), 2);

    // Once repaired it is applied, and the failed rows stay as they are.
    add_migration(bad, "CREATE TABLE \"Half\" (id int);\n");
    ASSERT_TRUE(run_ok());
    EXPECT_NE(last_log_.find("applied 1 update(s)"), std::string::npos) << last_log_;
    EXPECT_TRUE(table_exists("Half"));
    EXPECT_EQ(applied_names().count(bad), 1u);
    // Three attempts left two failed rows and one applied row. The success adds a row of its own
    // and does not alter the earlier ones.
    EXPECT_EQ(count("SELECT count(*) FROM _prisma_migrations WHERE finished_at IS NULL AND rolled_back_at IS NOT NULL"), 2);
}

// A database with tables but no recorded migration could be at any state of the schema, so the
// runner must neither create nor update anything in it.
TEST_F(MigrationTest, TablesWithoutHistoryAreRefused) {
    const std::string refused =
        "The database already contains tables but has no update history, so it cannot be updated safely.";
    struct Case {
        const char* what;
        const char* setup;
    };
    const Case cases[] = {
        {"no history table", "CREATE TABLE legacy (id int)"},
        {"an empty history table", "CREATE TABLE legacy (id int); CREATE TABLE \"_prisma_migrations\" (id text)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            auto connection = db();
            // All cases share one database. Dropping the schema removes the tables of the case
            // before, including its history table.
            ASSERT_TRUE(connection.run_script("DROP SCHEMA public CASCADE; CREATE SCHEMA public"));
            ASSERT_TRUE(connection.run_script(c.setup));
        }
        EXPECT_EQ(error_of(run()), refused);
        // Holds for the first case too, where the history table did not exist beforehand: the
        // runner creates it before it decides to refuse, and leaves it empty.
        EXPECT_EQ(count("SELECT count(*) FROM _prisma_migrations"), 0);
        // The two are legacy and _prisma_migrations, so nothing of the baseline has been created.
        EXPECT_EQ(count("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'public'"), 2);
        EXPECT_EQ(setup_runs(), "");
    }
}

// A migration that is applied but has no folder here must come from a newer build. The greatest
// such name goes into the message, because it tells best which version is needed.
TEST_F(MigrationTest, HistoryFromANewerBuildNamesTheGreatestUnknownMigration) {
    ASSERT_TRUE(run_ok());
    {
        auto connection = db();
        // Unknown names, applied ones among them; a failed row with a greater name does not count.
        ASSERT_TRUE(connection.run_script(R"(
            INSERT INTO _prisma_migrations (id, checksum, migration_name, finished_at, applied_steps_count) VALUES
              ('a1', 'x', '20250101000000_later', now(), 1),
              ('a2', 'x', '20250301000000_latest', now(), 1),
              ('a3', 'x', '20250201000000_between', now(), 1);
            INSERT INTO _prisma_migrations (id, checksum, migration_name, logs, rolled_back_at) VALUES
              ('a4', 'x', '20259999000000_failed_elsewhere', 'boom', now());)"));
    }
    // A pending folder that could be applied on its own. It must not be, since the refusal comes
    // before any update.
    add_migration("20240601000000_pending", "CREATE TABLE \"Pending\" (id int);\n");
    // The expected name was inserted between two smaller ones, so taking the first or the last row
    // would give a wrong answer.
    EXPECT_EQ(error_of(run()),
              "This database was updated by a newer version of the app (20250301000000_latest). Install the latest "
              "version to open it.");
    EXPECT_FALSE(table_exists("Pending"));
    EXPECT_EQ(setup_runs(), "audit,purge,sync");
}

TEST_F(MigrationTest, UnfinishedRowWithLogsIsMarkedRolledBackAndTheRunGoesOn) {
    // Without this folder the first start records only two migrations, which leaves the third to
    // be applied later.
    fs::remove_all(db_dir() / "migrations" / STATUS);
    ASSERT_TRUE(run_ok());
    {
        auto connection = db();
        ASSERT_TRUE(connection.run_script(std::string(R"(INSERT INTO _prisma_migrations (id, checksum, migration_name, logs)
                                                VALUES ('u1', 'x', ')") + STATUS + "', 'crashed half-way')"));
    }
    // The baseline has already created the status column, so the plain ADD COLUMN of the normal
    // folder would fail here. IF NOT EXISTS lets the migration pass.
    add_migration(STATUS, "ALTER TABLE \"User\" ADD COLUMN IF NOT EXISTS status text;\n");
    // A row with logs tells of a failure that was noted down. It is closed by setting
    // rolled_back_at, its other columns stay, and the migration counts as pending again.
    ASSERT_TRUE(run_ok());
    EXPECT_NE(last_log_.find(std::string("applying ") + STATUS), std::string::npos) << last_log_;
    EXPECT_EQ(count("SELECT count(*) FROM _prisma_migrations WHERE id = 'u1' AND rolled_back_at IS NOT NULL "
                    "AND finished_at IS NULL AND logs = 'crashed half-way'"),
              1);
    EXPECT_EQ(applied_names(), (std::set<std::string>{INIT, SESSIONS, STATUS}));
}

// Without logs nobody knows how far the update came, so the runner stops instead of guessing, and
// does so at each start until the rows are dealt with.
TEST_F(MigrationTest, UnfinishedRowWithoutLogsStopsEveryStart) {
    ASSERT_TRUE(run_ok());
    {
        auto connection = db();
        // The later name is inserted first, yet the message must give 20240801000000_first. The
        // row u3 has a smaller name still but is not reported, because it has logs.
        ASSERT_TRUE(connection.run_script(R"(INSERT INTO _prisma_migrations (id, checksum, migration_name) VALUES
            ('u2', 'x', '20240901000000_second'), ('u1', 'x', '20240801000000_first');
            INSERT INTO _prisma_migrations (id, checksum, migration_name, logs) VALUES ('u3', 'x', '20240101_with_logs', 'e'))"));
    }
    add_migration("20240601000000_pending", "CREATE TABLE \"Pending\" (id int);\n");
    const std::string expected =
        "A previous database update (20240801000000_first) did not finish. The database has been left as it is.";
    // The second attempt must give the same answer: a refusal does not mark the rows and so cannot
    // clear the way for the next start.
    for (int attempt = 0; attempt < 2; ++attempt) EXPECT_EQ(error_of(run()), expected);
    EXPECT_FALSE(table_exists("Pending"));
    EXPECT_EQ(setup_runs(), "audit,purge,sync");
    // The rows without logs are left exactly as they were; the one with logs was marked.
    EXPECT_EQ(count("SELECT count(*) FROM _prisma_migrations WHERE rolled_back_at IS NULL AND finished_at IS NULL"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM _prisma_migrations WHERE id = 'u3' AND rolled_back_at IS NOT NULL"), 1);
}

TEST_F(MigrationTest, NamesAreOrderedByTheirBytes) {
    // A fresh start only records names and logs no "applying" line. The database is therefore
    // created with one empty migration first, so that the five others go through the update path,
    // where their order can be seen.
    fs::remove_all(db_dir() / "migrations");
    add_migration("0_base", "");
    ASSERT_TRUE(run_ok());
    // Byte order, not the order of any locale: digits, upper case, lower case, then non-ASCII.
    for (const char* name : {"20240102000000_b", "20240101000000_a", "20240101000000_B", "20240101000000_ä",
                             "20240101000000_Z"})
        add_migration(name, std::string("CREATE TABLE \"") + name + "\" ();\n");
    ASSERT_TRUE(run_ok());
    std::vector<std::string> order;
    // Captures up to the next blank, which is enough because none of these names contains one.
    static const std::regex applying(R"(\[database schema\] applying (\S+))");
    for (std::sregex_iterator it(last_log_.begin(), last_log_.end(), applying), end; it != end; ++it)
        order.push_back((*it)[1]);
    // After the common 20240101000000_ the deciding bytes are 0x42 for B, 0x5A for Z, 0x61 for a
    // and 0xC3 for the first byte of ä. The name with 20240102 comes last, since it already
    // differs in the date.
    EXPECT_EQ(order, (std::vector<std::string>{"20240101000000_B", "20240101000000_Z", "20240101000000_a",
                                               "20240101000000_ä", "20240102000000_b"}));
    EXPECT_NE(last_log_.find("applied 5 update(s)"), std::string::npos);
}

TEST_F(MigrationTest, OnlyRealFoldersCountAndOddNamesAreRecordedAsTheyAre) {
    // A plain file and a link to a folder beside the migrations are not migrations.
    write("migrations/README.md", "not a migration");
    fs::create_directories(dir_.path() / "elsewhere");
    test::write_file(dir_.path() / "elsewhere" / "migration.sql", "SELECT 1;");
    // The target holds a valid migration.sql, so a runner that followed the link would record a
    // fourth ordinary name and the comparison below would show it.
    fs::create_directory_symlink(dir_.path() / "elsewhere", db_dir() / "migrations" / "20990101000000_link");
    // Names are data, never SQL; a name that is not UTF-8 is recorded with U+FFFD.
    const std::string odd = "20240701000000_it's \"odd\"; DROP TABLE \"User\"; --";
    add_migration(odd, "SELECT 1;\n");
    // The byte 0xE9 is é in Latin-1 but an incomplete sequence in UTF-8. It is expected in the
    // history as the three bytes EF BF BD.
    add_migration("20240702000000_caf\xe9", "SELECT 2;\n");
    ASSERT_TRUE(run_ok());
    EXPECT_EQ(applied_names(), (std::set<std::string>{INIT, SESSIONS, STATUS, odd, "20240702000000_caf\xef\xbf\xbd"}));
    EXPECT_TRUE(table_exists("User"));

    // The same names on the update path, and a second start that finds them applied.
    add_migration("20240703000000_it's \"newer\"", "SELECT 3;\n");
    ASSERT_TRUE(run_ok());
    EXPECT_NE(last_log_.find("applied 1 update(s)"), std::string::npos) << last_log_;
    // The folder's name and the recorded name differ for the name that is not UTF-8. Only if the
    // runner replaces the byte before it compares does this start find nothing to apply.
    ASSERT_TRUE(run_ok());
    EXPECT_EQ(last_log_.find("applying"), std::string::npos) << last_log_;
    // Three from the normal folder, the two odd names of the fresh start and the one added
    // afterwards.
    EXPECT_EQ(count("SELECT count(*) FROM _prisma_migrations"), 6);
}

TEST_F(MigrationTest, SyncSetupIsOptional) {
    fs::remove(db_dir() / "sync_setup.sql");
    ASSERT_TRUE(run_ok());
    // The second start covers the update path; the missing script must be accepted there as well
    // as on a new database.
    ASSERT_TRUE(run_ok());
    EXPECT_EQ(setup_runs(), "audit,purge,audit,purge");
}

TEST_F(MigrationTest, FailingSetupScriptStopsTheOnesAfterIt) {
    write("purge_tenant_function.sql", "SELECT no_such_function();\n");
    // Unlike a failing baseline or migration, a setup script passes on the server's text without a
    // prefix.
    EXPECT_EQ(error_of(run()), "function no_such_function() does not exist");
    // The schema step stays; the sync script did not run.
    EXPECT_EQ(applied_names().size(), 3u);
    EXPECT_EQ(setup_runs(), "audit");
}

// The first statement is valid and the second is not, so "User" is missing afterwards only if both
// ran in one transaction.
TEST_F(MigrationTest, FailingBaselineLeavesNothingBehind) {
    write("baseline.sql", "CREATE TABLE \"User\" (id text);\nCREATE TABLE broken (id no_such_type);\n");
    EXPECT_EQ(error_of(run()), R"(Creating the database schema failed: type "no_such_type" does not exist)");
    EXPECT_FALSE(table_exists("User"));
    // The history table itself remains, but empty. As no other table exists, the next start still
    // takes the fresh path and is not refused as a database without history.
    EXPECT_EQ(count("SELECT count(*) FROM _prisma_migrations"), 0);
    EXPECT_EQ(setup_runs(), "");
    // Repaired, the next start creates the schema from scratch.
    write("baseline.sql", "CREATE TABLE \"User\" (id text);\n");
    ASSERT_TRUE(run_ok());
    EXPECT_EQ(applied_names().size(), 3u);
}

// Every broken db folder is refused before the database is touched.
TEST_F(MigrationTest, UnreadableSourcesFailBeforeAnyDatabaseWork) {
    struct Case {
        const char* what;
        // Damages the intact folder in one way. It captures by reference, so the paths and names
        // it uses have to outlive the list of cases.
        std::function<void()> breakage;
        std::string expected;
    };
    const fs::path dir = db_dir();
    const std::string not_utf8 = "the file is not valid UTF-8 text";
    const std::string nul_byte = "the file holds a NUL byte, which SQL text cannot contain";
    // The cases with permissions removed need a user who is bound by file modes; root would read
    // the files all the same. A missing migrations folder is the one case whose error carries no
    // path.
    const Case cases[] = {
        {"baseline missing", [&] { fs::remove(dir / "baseline.sql"); },
         "Could not read " + (dir / "baseline.sql").string() + ": No such file or directory"},
        {"baseline unreadable",
         [&] { fs::permissions(dir / "baseline.sql", fs::perms::none); },
         "Could not read " + (dir / "baseline.sql").string() + ": Permission denied"},
        {"baseline not UTF-8", [&] { write("baseline.sql", "SELECT '\xff';"); },
         "Could not read " + (dir / "baseline.sql").string() + ": " + not_utf8},
        {"migrations folder missing", [&] { fs::remove_all(dir / "migrations"); }, "No such file or directory"},
        {"folder without migration.sql", [&] { fs::create_directories(dir / "migrations" / "20240601000000_empty"); },
         "Migration 20240601000000_empty has no migration.sql."},
        {"migration.sql unreadable",
         [&] { fs::permissions(dir / "migrations" / SESSIONS / "migration.sql", fs::perms::none); },
         "Could not read " + (dir / "migrations" / SESSIONS / "migration.sql").string() + ": Permission denied"},
        {"migration.sql not UTF-8", [&] { add_migration(STATUS, "SELECT '\xc3\x28';"); },
         "Could not read " + (dir / "migrations" / STATUS / "migration.sql").string() + ": " + not_utf8},
        {"migration.sql is a folder",
         [&] {
             // The file has to go first, because a folder cannot be created under a name that is
             // taken.
             fs::remove(dir / "migrations" / INIT / "migration.sql");
             fs::create_directory(dir / "migrations" / INIT / "migration.sql");
         },
         "Could not read " + (dir / "migrations" / INIT / "migration.sql").string() + ": Is a directory"},
        // A pipe would block the start forever behind the splash; a device would be read without end.
        {"migration.sql is a FIFO",
         [&] {
             fs::remove(dir / "migrations" / INIT / "migration.sql");
             // A failed assertion leaves only this lambda. The case then goes on and fails again
             // at the comparison of the error text.
             ASSERT_TRUE(test::make_fifo(dir / "migrations" / INIT / "migration.sql"));
         },
         "Could not read " + (dir / "migrations" / INIT / "migration.sql").string() + ": Not a regular file"},
        {"baseline is a device",
         [&] {
             fs::remove(dir / "baseline.sql");
             ASSERT_TRUE(test::make_device_link(dir / "baseline.sql"));
         },
         "Could not read " + (dir / "baseline.sql").string() + ": Not a regular file"},
        // The server would run the text only up to the NUL, while the whole file's checksum was recorded.
        {"baseline with a NUL byte",
         [&] { write("baseline.sql", with_nul("CREATE TABLE \"User\" (id text);", "CREATE TABLE lost (id int);")); },
         "Could not read " + (dir / "baseline.sql").string() + ": " + nul_byte},
        {"migration with a NUL byte",
         [&] { add_migration(STATUS, with_nul("SELECT 1;", "DROP TABLE \"User\";")); },
         "Could not read " + (dir / "migrations" / STATUS / "migration.sql").string() + ": " + nul_byte},
        {"setup script with a NUL byte", [&] { write("sync_setup.sql", with_nul("SELECT 1;", "")); },
         "Could not read " + (dir / "sync_setup.sql").string() + ": " + nul_byte},
        {"audit setup missing", [&] { fs::remove(dir / "audit_setup.sql"); },
         "Could not read " + (dir / "audit_setup.sql").string() + ": No such file or directory"},
        {"purge function not UTF-8", [&] { write("purge_tenant_function.sql", "\xed\xa0\x80"); },
         "Could not read " + (dir / "purge_tenant_function.sql").string() + ": " + not_utf8},
        {"sync setup unreadable", [&] { fs::permissions(dir / "sync_setup.sql", fs::perms::none); },
         "Could not read " + (dir / "sync_setup.sql").string() + ": Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case from an intact folder; otherwise the damage would pile up and an
        // earlier fault could hide the one under test.
        fs::remove_all(dir);
        write_db_folder();
        c.breakage();
        EXPECT_EQ(error_of(run()), c.expected);
        // Not even the empty history table is there, in contrast to a failing baseline. The
        // sources are thus read and checked before the first statement. All cases use one
        // database, so a single slip would also show in those that follow.
        EXPECT_FALSE(table_exists("_prisma_migrations"));
    }
}

// On a database that is already in use, a new migration holding a NUL byte changes nothing and records nothing.
TEST_F(MigrationTest, AMigrationWithANulByteIsRefusedBeforeAnyStatementRuns) {
    ASSERT_TRUE(run_ok());
    const auto before = history();
    const std::string setup_before = setup_runs();
    // The part before the NUL is a complete statement. If the text were cut there, the table "Nul"
    // would appear and the DROP behind it would be lost without notice.
    const std::string sql = with_nul("CREATE TABLE \"Nul\" (id int);", "DROP TABLE \"User\";");
    add_migration("20240701000000_nul", sql);
    EXPECT_EQ(error_of(run()), "Could not read " + (db_dir() / "migrations" / "20240701000000_nul" / "migration.sql").string() +
                                   ": the file holds a NUL byte, which SQL text cannot contain");
    EXPECT_FALSE(table_exists("Nul"));
    EXPECT_TRUE(table_exists("User"));
    // No row for a failed attempt either: the refusal comes while files are read, before the
    // migration counts as tried.
    EXPECT_EQ(history().size(), before.size());
    EXPECT_EQ(setup_runs(), setup_before);

    // The connection itself never sends text cut short at a NUL, whoever hands it over.
    auto connection = db();
    EXPECT_EQ(error_of(connection.run_script(sql)), "The SQL text holds a NUL byte, so it was not sent to the server.");
    // Text parameters reach libpq as C strings, so without this check the server would receive "a"
    // and nothing of the rest.
    EXPECT_EQ(error_of(connection.execute("SELECT $1::text", {with_nul("a", "b")})),
              "A query parameter holds a NUL byte, so it was not sent to the server.");
    EXPECT_FALSE(table_exists("Nul"));
}

TEST_F(MigrationTest, ServerProblemsEndTheRunWithTheirText) {
    // A password the server refuses.
    auto wrong = std::make_shared<PostgresService>(service_->pg_root(), service_->pgdata(), "wrong", logger_,
                                                   ExitNotifier{}, service_->port());
    // The second service has the same folders and port and is never started; it only leads the
    // runner to the running server with another password.
    EXPECT_EQ(error_of(MigrationRunner(db_dir(), wrong, logger_).start()),
              R"(password authentication failed for user "varnholt")");
    EXPECT_FALSE(table_exists("_prisma_migrations"));

    // The connection drops in the middle of a migration: its transaction dies with it, no row is written.
    ASSERT_TRUE(run_ok());
    add_migration("20240601000000_dropped",
                  "CREATE TABLE \"Dropped\" (id int);\nSELECT pg_terminate_backend(pg_backend_pid());\n");
    // The migration ends its own session after the first statement, so the commit never comes.
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().empty());
    // libpq's texts about a lost connection can run over several lines; the runner must hand on a
    // single one.
    EXPECT_EQ(result.error().find('\n'), std::string::npos) << result.error();
    EXPECT_FALSE(table_exists("Dropped"));
    // A failing statement leaves a rolled-back row, but here the connection that could have
    // written it is gone.
    EXPECT_EQ(count("SELECT count(*) FROM _prisma_migrations WHERE migration_name = '20240601000000_dropped'"), 0);
    EXPECT_EQ(applied_names().size(), 3u);
}

TEST_F(MigrationTest, StopWaitsForARunningStart) {
    add_migration("20240601000000_slow", "SELECT pg_sleep(1);\n");
    ASSERT_TRUE(run_ok());  // fresh: the slow migration is only recorded
    // Two seconds of sleep leave time to call stop() while the transaction is still open.
    add_migration("20240602000000_slower", "SELECT pg_sleep(2);\n");
    auto runner = std::make_shared<MigrationRunner>(db_dir(), service_, logger_);
    EXPECT_EQ(runner->name(), "database schema");
    // The lambda holds runner by reference. pending is declared after it and so destroyed first,
    // and the destructor of a future from std::async waits for its thread; an early return from
    // the test cannot leave the thread with a dead runner.
    auto pending = std::async(std::launch::async, [&] { return runner->start(); });
    // Once the runner is inside its migration, stop must wait for it.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    // The line in the log shows that start() has reached the migration. The deadline keeps a start
    // that fails early from hanging the test.
    while (log_text().find("applying 20240602000000_slower") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    // If stop() returned at once, the two checks below would run before the commit and fail.
    ASSERT_TRUE(runner->stop());
    // When stop returns, the running start has finished its work: the slow migration is committed and counted.
    // The future itself is made ready a moment after start releases the runner, so it is waited for, not polled.
    EXPECT_EQ(applied_names().count("20240602000000_slower"), 1u);
    EXPECT_NE(log_text().find("applied 1 update(s)"), std::string::npos);
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(pending.get());
}

// Does without the setup of MigrationTest: these tests use the example's own db folder, and the
// second one has to prepare the environment before any server or connection exists.
class ExampleDbFolderTest : public PgFixture {};

TEST_F(ExampleDbFolderTest, CreatesAndKeepsTheExampleBackendsSchema) {
    // The db folder that the example backend's build ships, as the runner meets it in the demo.
    auto service = started_service();
    ASSERT_FALSE(HasFailure());
    fs::path db_dir = fs::path(ORVESSA_PROJECT_DIR) / "examples" / "backend" / "db";
    ASSERT_TRUE(fs::exists(db_dir / "baseline.sql"));
    // The first round creates the schema from the baseline; the second finds every migration
    // recorded and must succeed without changing that.
    for (int start = 0; start < 2; ++start) {
        auto result = MigrationRunner(db_dir, service, logger_).start();
        EXPECT_TRUE(result) << error_of(result);
    }
    auto db = connect(*service, APP_DATABASE);
    ASSERT_TRUE(db) << db.error();
    auto row = db->query_single_row(
        "SELECT count(*) FROM _prisma_migrations WHERE finished_at IS NOT NULL AND rolled_back_at IS NULL");
    ASSERT_TRUE(row) << row.error();
    // Counts every entry, not just folders. A stray file beside the migrations would raise the
    // number and fail the comparison.
    std::int64_t folders = std::distance(fs::directory_iterator(db_dir / "migrations"), fs::directory_iterator());
    EXPECT_EQ(row->int64_at(0).value_or(-1), folders);
}

// Every variable the client library reads, at a value that would redirect, break or bend the shell's
// connections: another host, port, user or database; a service that does not exist; SSL or GSS required;
// read-only sessions; a standby wanted; a time zone and a date style the server refuses.
TEST_F(ExampleDbFolderTest, HarmfulClientVariablesDoNotChangeAMigration) {
    // Listed by hand because these values are chosen to do specific harm, and because PGTZ,
    // PGDATESTYLE and PGGEQO are no connection options, so the loop over libpq's list would not
    // find them.
    std::map<std::string, std::string> harmful = {
        {"PGHOST", "192.0.2.1"},          {"PGHOSTADDR", "192.0.2.1"},
        {"PGPORT", "1"},                  {"PGDATABASE", "nosuch"},
        {"PGUSER", "nobody"},             {"PGPASSWORD", "wrong"},
        {"PGPASSFILE", "/nonexistent/pgpass"},
        {"PGCHANNELBINDING", "require"},  {"PGCONNECT_TIMEOUT", "1"},
        {"PGCLIENTENCODING", "SQL_ASCII"}, {"PGOPTIONS", "-c default_transaction_read_only=on"},
        {"PGAPPNAME", "bent"},            {"PGSSLMODE", "require"},
        {"PGSSLCERT", "/nonexistent/cert"}, {"PGSSLKEY", "/nonexistent/key"},
        {"PGSSLROOTCERT", "/nonexistent/root"}, {"PGREQUIREPEER", "nobody"},
        {"PGSSLMINPROTOCOLVERSION", "TLSv1.3"}, {"PGSSLMAXPROTOCOLVERSION", "TLSv1"},
        {"PGGSSENCMODE", "require"},      {"PGKRBSRVNAME", "bent"},
        {"PGGSSLIB", "bent"},             {"PGTARGETSESSIONATTRS", "standby"},
        {"PGSERVICE", "nosuch"},          {"PGSERVICEFILE", "/nonexistent/pg_service.conf"},
        {"PGSYSCONFDIR", "/nonexistent"}, {"PGTZ", "Not/AZone"},
        {"PGDATESTYLE", "Nonsense"},      {"PGGEQO", "bogus"},
    };
    // And whatever else this libpq reads.
    std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> options(PQconndefaults(), PQconninfoFree);
    for (const PQconninfoOption* o = options.get(); o != nullptr && o->keyword != nullptr; ++o)
        if (o->envvar != nullptr) harmful.emplace(o->envvar, "bogus");
    // Set in the test's own process, since that is the environment libpq reads when the runner
    // connects.
    for (const auto& [name, value] : harmful) platform::set_env_var(name.c_str(), value);
    // What the shell does at entry, before any thread runs.
    forget_database_client_environment();

    // Started only now, so the server and all connections come after the variables were set and
    // forgotten.
    auto service = started_service();
    ASSERT_FALSE(HasFailure());
    fs::path db_dir = fs::path(ORVESSA_PROJECT_DIR) / "examples" / "backend" / "db";
    auto result = MigrationRunner(db_dir, service, logger_).start();
    ASSERT_TRUE(result) << error_of(result);
    auto db = connect(*service, APP_DATABASE);
    ASSERT_TRUE(db) << db.error();
    auto applied = db->query_single_row(
        "SELECT count(*) FROM _prisma_migrations WHERE finished_at IS NOT NULL AND rolled_back_at IS NULL");
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(applied->int64_at(0).value_or(-1),
              std::distance(fs::directory_iterator(db_dir / "migrations"), fs::directory_iterator()));
    // A migration that succeeds does not yet prove a clean session. These settings would show a
    // variable that got through without breaking anything.
    auto session = db->query_single_row(
        "SELECT current_setting('default_transaction_read_only'), current_setting('application_name'), "
        "current_setting('client_encoding'), current_user::text, inet_server_addr()::text");
    ASSERT_TRUE(session) << session.error();
    // Would be "on" if PGOPTIONS had reached the session, just as the next two would read "bent"
    // and "SQL_ASCII".
    EXPECT_EQ(session->text_at(0).value_or("?"), "off");
    EXPECT_EQ(session->text_at(1).value_or("?"), "");
    EXPECT_EQ(session->text_at(2).value_or("?"), "UTF8");
    EXPECT_EQ(session->text_at(3).value_or("?"), "varnholt");
    // An inet cast to text carries its mask, hence the /32. Over a Unix socket the function gives
    // NULL and the value would be "?".
    EXPECT_EQ(session->text_at(4).value_or("?"), "127.0.0.1/32");
}

// Pure functions that need no server, hence TEST without a fixture.
TEST(MigrationIds, UuidAndChecksumFormats) {
    std::array<std::uint8_t, 16> bytes{};
    bytes.fill(0xFF);
    // All bits set shows which ones are forced: byte 6 goes from FF to 4F for the version, byte 8
    // from FF to BF because the variant fixes its top two bits to 10.
    EXPECT_EQ(format_uuid_v4(bytes), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    bytes.fill(0x00);
    // The opposite case: the same two bytes go from 00 to 40 and 80, and the other fourteen pass
    // through unchanged.
    EXPECT_EQ(format_uuid_v4(bytes), "00000000-0000-4000-8000-000000000000");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto id = new_uuid_v4();
        ASSERT_TRUE(id) << id.error();
        seen.insert(*id);
    }
    // A generator that repeated itself would leave fewer entries in the set than ids were made.
    EXPECT_EQ(seen.size(), 100u);
    // Known SHA-256 results, written as 64 lower-case hex digits, the same form the server's
    // encode gives in server_sha256().
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace orvessa
