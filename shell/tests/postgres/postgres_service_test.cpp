// PostgresService against the real PostgreSQL programs: first and later starts, what an earlier run left in
// the lock file, stops from another thread, failures, and the watcher.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/db_support.h"
#include "platform/process.h"
#include "postgres/pg_support.h"

namespace orvessa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::occurrences;
using test::PgFixture;

constexpr const char* STALE_LINE = "removing the lock file a database that is no longer running left behind";
constexpr const char* EARLIER_LINE = "stopping the database an earlier run left running";
// initdb prints this once per cluster it creates.
constexpr const char* INITDB_LINE = "creating configuration files";

// pg_ctl start ends a moment after the server is ready, and takes the record of its pid (and the run folder it
// made for it) with it.
bool tool_record_gone(const fs::path& data) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (fs::exists(data / "run") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return !fs::exists(data / "run");
}

class PostgresServiceTest : public PgFixture {
protected:
    std::string query_text(DbConnection& db, const std::string& sql) {
        auto row = db.query_single_row(sql);
        EXPECT_TRUE(row) << sql << ": " << row.error();
        if (!row) return "";
        return row->text_at(0).value_or("<not text>");
    }

    // Leaves a created, stopped cluster with the template's password at pgdata().
    void make_stopped_cluster() {
        stopped_cluster_from_template();
        ASSERT_FALSE(fs::exists(pgdata() / "postmaster.pid"));
    }
};

TEST_F(PostgresServiceTest, FirstStartCreatesTheClusterAndDatabaseOnceAndLaterStartsReuseThem) {
    // Quotes, backslashes, spaces, URL delimiters and non-ASCII letters: the password travels in a file and
    // in libpq's parameters, never on a command line.
    const std::string password = "p\"a ss\\w@rd%:/ Grüße €";
    auto first = make_service(password);
    ASSERT_FALSE(fs::exists(data_dir()));
    auto started = first->start();
    ASSERT_TRUE(started) << started.error() << "\n" << log_text();

    EXPECT_TRUE(PostgresService::cluster_exists(pgdata()));
    EXPECT_TRUE(tool_record_gone(data_dir()));
    for (const auto& entry : fs::directory_iterator(data_dir()))
        EXPECT_EQ(entry.path().filename(), "pgdata") << "left behind: " << entry.path();
    // initdb's output reaches the log through capture threads, which may still be writing when start() returns.
    EXPECT_TRUE(test::wait_until([&] { return occurrences(log_text(), INITDB_LINE) > 0; }));
    EXPECT_EQ(occurrences(log_text(), INITDB_LINE), 1u);
    {
        auto db = connect(*first, APP_DATABASE);
        ASSERT_TRUE(db) << db.error();
        // What initdb's arguments and pg_ctl's options must have produced.
        EXPECT_EQ(query_text(*db, "SELECT current_user::text"), "varnholt");
        EXPECT_EQ(query_text(*db, "SHOW server_encoding"), "UTF8");
        EXPECT_EQ(query_text(*db, "SHOW lc_messages"), "C");
        EXPECT_EQ(query_text(*db, "SHOW listen_addresses"), "127.0.0.1");
        EXPECT_EQ(query_text(*db, "SHOW port"), std::to_string(first->port()));
        EXPECT_EQ(query_text(*db, "SHOW password_encryption"), "scram-sha-256");
        EXPECT_EQ(query_text(*db, "SELECT string_agg(DISTINCT auth_method, ',') FROM pg_hba_file_rules"),
                  "scram-sha-256");
        // Makes the next run's statements visible in the log.
        ASSERT_TRUE(db->run_script("ALTER SYSTEM SET log_statement = 'all'"));
    }
    // The children's URL carries the same password through libpq's own URL handling.
    {
        std::string url = database_url(*first);
        PGconn* raw = PQconnectdb(url.c_str());
        EXPECT_EQ(PQstatus(raw), CONNECTION_OK) << PQerrorMessage(raw);
        PQfinish(raw);
    }
    auto oid_before = [&] {
        auto db = connect(*first, MAINTENANCE_DATABASE);
        return db ? query_text(*db, "SELECT oid::text FROM pg_database WHERE datname = 'orvessa'") : "";
    }();
    ASSERT_TRUE(first->stop());
    ASSERT_TRUE(first->stop());
    EXPECT_FALSE(fs::exists(pgdata() / "postmaster.pid"));

    auto second = make_service(password);
    started = second->start();
    ASSERT_TRUE(started) << started.error() << "\n" << log_text();
    // The server's statement log reaches the desktop log through its output pipe, a moment after the fact.
    std::string log;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while ((log = log_text()).find("SELECT 1 FROM pg_database WHERE datname = $1") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(occurrences(log, INITDB_LINE), 1u);
    EXPECT_EQ(occurrences(log, "SELECT 1 FROM pg_database WHERE datname = $1"), 1u) << log;
    EXPECT_EQ(occurrences(log, "CREATE DATABASE"), 0u) << log;
    EXPECT_EQ(log.find(STALE_LINE), std::string::npos);
    EXPECT_EQ(log.find(EARLIER_LINE), std::string::npos);
    auto db = connect(*second, MAINTENANCE_DATABASE);
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(query_text(*db, "SELECT oid::text FROM pg_database WHERE datname = 'orvessa'"), oid_before);
}

TEST_F(PostgresServiceTest, LockFileNamingADeadProcessIsLeftToTheServer) {
    make_stopped_cluster();
    // A process that has ended and been reaped: its pid names nothing.
    auto ended = launch_and_watch(Command{"/bin/true", {}, std::nullopt, {}}, nullptr, "test");
    ASSERT_TRUE(ended) << ended.error();
    ASSERT_TRUE(wait_for_exit(*ended->record, 10s));
    test::write_file(pgdata() / "postmaster.pid", std::to_string(ended->pid) + "\n" + pgdata().string() + "\n");

    auto service = make_service("test-password");
    auto started = service->start();
    ASSERT_TRUE(started) << started.error() << "\n" << log_text();
    EXPECT_EQ(log_text().find(STALE_LINE), std::string::npos);
    EXPECT_EQ(log_text().find(EARLIER_LINE), std::string::npos);
}

TEST_F(PostgresServiceTest, LockFileNamingAnotherProgramIsRemovedAndThatProgramLeftAlone) {
    make_stopped_cluster();
    struct Case {
        const char* what;
        std::function<std::optional<std::uint32_t>()> pid;
    };
    std::optional<ProcessHandle> sleeper;
    const Case cases[] = {
        {"a live process of another program",
         [&]() -> std::optional<std::uint32_t> {
             auto launched = launch_and_watch(Command{"/bin/sleep", {"120"}, std::nullopt, {}}, nullptr, "test");
             if (!launched) return std::nullopt;
             sleeper = *launched;
             return launched->pid;
         }},
        // The test account may not read another user's program: such a process is not ours either.
        {"a process whose program cannot be read", []() -> std::optional<std::uint32_t> { return 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto pid = c.pid();
        ASSERT_TRUE(pid);
        test::write_file(pgdata() / "postmaster.pid", std::to_string(*pid) + "\n");
        auto service = make_service("test-password");
        auto started = service->start();
        ASSERT_TRUE(started) << started.error() << "\n" << log_text();
        EXPECT_NE(log_text().find(STALE_LINE), std::string::npos);
        EXPECT_EQ(log_text().find(EARLIER_LINE), std::string::npos);
        EXPECT_FALSE(test::process_gone(*pid));
        ASSERT_TRUE(service->stop());
    }
    EXPECT_EQ(occurrences(log_text(), STALE_LINE), 2u);
    kill_tree_if_running(*sleeper->record, sleeper->pid);
    EXPECT_TRUE(wait_for_exit(*sleeper->record, 10s));
}

TEST_F(PostgresServiceTest, ServerAnEarlierRunLeftRunningIsStoppedFirst) {
    make_stopped_cluster();
    // The earlier run died without stopping its server (no stop, no watcher).
    auto earlier = make_service("test-password");
    auto started = earlier->start();
    ASSERT_TRUE(started) << started.error();
    auto old_pid = test::lock_file_pid(pgdata());
    ASSERT_TRUE(old_pid);
    const PidRecord old_server = record_of(*old_pid);

    auto service = make_service("test-password");
    started = service->start();
    ASSERT_TRUE(started) << started.error() << "\n" << log_text();
    std::string log = log_text();
    EXPECT_NE(log.find(std::string(EARLIER_LINE) + " (pid " + std::to_string(*old_pid) + ")"), std::string::npos)
        << log;
    // The earlier server's own line comes through its capture thread, a moment after the fact.
    EXPECT_TRUE(test::wait_until([&] { return log_text().find("received fast shutdown request") != std::string::npos; }))
        << log;
    EXPECT_EQ(log.find(STALE_LINE), std::string::npos);
    EXPECT_TRUE(test::process_gone(old_server));
    auto new_pid = test::lock_file_pid(pgdata());
    ASSERT_TRUE(new_pid);
    EXPECT_NE(*new_pid, *old_pid);
    auto db = connect(*service, APP_DATABASE);
    EXPECT_TRUE(db) << db.error();
}

TEST_F(PostgresServiceTest, EarlierServerThatIgnoresTheFastStopIsKilled) {
    // A stand-in "postgres" of a private installation that shrugs off pg_ctl's SIGINT: the fast stop gives
    // up after its limit (30 seconds in the shell, 3 here), and the process tree is killed instead.
    fs::path root = dir_.path() / "pg";
    fs::create_directories(root / "bin");
    fs::create_symlink(test::embedded_pg_root() / "bin" / "pg_ctl", root / "bin" / "pg_ctl");
    fs::copy_file("/bin/sleep", root / "bin" / "postgres");
    fs::path fake_data = dir_.path() / "fake" / "pgdata";
    test::write_file(fake_data / "PG_VERSION", "17\n");
    auto stubborn = launch_and_watch(
        Command{"/bin/sh", {"-c", "trap '' INT; exec \"$0\" 600", (root / "bin" / "postgres").string()}, std::nullopt,
                {}},
        nullptr, "test");
    ASSERT_TRUE(stubborn) << stubborn.error();
    test::write_file(fake_data / "postmaster.pid", std::to_string(stubborn->pid) + "\n" + fake_data.string() + "\n");
    // Wait until the shell has become the stand-in, so that the pid runs the stand-in's program.
    auto runs_stand_in = [&] {
        auto probe = probe_process(stubborn->pid);
        const auto* image = std::get_if<ProbeImage>(&probe);
        return image != nullptr && same_executable(image->path, root / "bin" / "postgres");
    };
    for (int i = 0; i < 250 && !runs_stand_in(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(runs_stand_in());
    // The installation is upgraded under it: the stand-in still counts as its server, and the new program
    // answers the version question as PostgreSQL 17 does.
    test::write_file(root / "bin" / "postgres.new", "#!/bin/sh\necho 'postgres (PostgreSQL) 17.12'\n");
    fs::permissions(root / "bin" / "postgres.new", fs::perms::owner_all);
    fs::rename(root / "bin" / "postgres.new", root / "bin" / "postgres");
    ASSERT_TRUE(runs_stand_in());

    EXPECT_EQ(PgToolLimits{}.server_stop, 30s);
    auto service = make_service("test-password", {}, fake_data, root, {.server_stop = 3s});
    auto result = service->start();
    std::string log = log_text();
    EXPECT_NE(log.find(std::string(EARLIER_LINE) + " (pid " + std::to_string(stubborn->pid) + ")"), std::string::npos)
        << log;
    // Gone already; the test's own watch thread stores the exit a moment later.
    EXPECT_TRUE(wait_for_exit(*stubborn->record, 60s));
    EXPECT_EQ(exit_status(*stubborn->record).code, 128 + 9);
    // The stand-in cluster holds no real data, so the server itself cannot start afterwards.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "postgres exited with code 1 before it was ready.");
}

// The server dies after pg_ctl has seen it up but before the shell's first connection (here: a pg_ctl that
// reports success and starts nothing): the start fails at once, not after the two-minute readiness limit.
TEST_F(PostgresServiceTest, AServerGoneAfterPgCtlSucceededFailsTheStartAtOnce) {
    make_stopped_cluster();
    fs::path root = dir_.path() / "pg";
    fs::create_directories(root / "bin");
    fs::create_symlink(test::embedded_pg_root() / "bin" / "postgres", root / "bin" / "postgres");
    test::write_file(root / "bin" / "pg_ctl", "#!/bin/sh\nexit 0\n");
    fs::permissions(root / "bin" / "pg_ctl", fs::perms::owner_all);
    auto service = make_service("test-password", {}, std::nullopt, root);
    EXPECT_EQ(test::error_of(service->start()), "postgres ended by itself before it was ready.");
}

TEST_F(PostgresServiceTest, MissingInitdbIsNamedAndNoPasswordFileStays) {
    fs::path root = dir_.path() / "incomplete";
    fs::create_directories(root / "bin");
    auto service = make_service("secret", {}, std::nullopt, root);
    auto result = service->start();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "The bundled Postgres is incomplete: " + service->tool_path("initdb").string() + " is missing.");
    EXPECT_EQ(service->tool_path("initdb").parent_path(), root / "bin");
    ASSERT_TRUE(fs::exists(data_dir()));
    EXPECT_TRUE(fs::is_empty(data_dir()));
}

TEST_F(PostgresServiceTest, FailingInitdbIsReportedAndNoPasswordFileStays) {
    fs::path root = dir_.path() / "broken";
    fs::create_directories(root / "bin");
    fs::create_symlink("/bin/false", root / "bin" / "initdb");
    auto service = make_service("secret", {}, std::nullopt, root);
    auto result = service->start();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Setting up the database exited with code 1.");
    EXPECT_TRUE(fs::is_empty(data_dir()));
    EXPECT_FALSE(PostgresService::cluster_exists(pgdata()));
}

TEST_F(PostgresServiceTest, PgCtlThatIsMissingOrCannotRunIsReported) {
    make_stopped_cluster();
    fs::path root = dir_.path() / "partial";
    fs::create_directories(root / "bin");
    fs::create_symlink(test::embedded_pg_root() / "bin" / "postgres", root / "bin" / "postgres");
    auto missing = make_service("test-password", {}, std::nullopt, root);
    EXPECT_EQ(test::error_of(missing->start()),
              "The bundled Postgres is incomplete: " + (root / "bin" / "pg_ctl").string() + " is missing.");

    test::write_file(root / "bin" / "pg_ctl", "not a program");
    fs::permissions(root / "bin" / "pg_ctl", fs::perms::owner_read);
    auto unrunnable = make_service("test-password", {}, std::nullopt, root);
    EXPECT_EQ(test::error_of(unrunnable->start()), "postgres could not be launched: Permission denied");
    EXPECT_FALSE(fs::exists(pgdata() / "postmaster.pid"));
}

TEST_F(PostgresServiceTest, FileSystemFailuresCarryTheSystemsText) {
    // The data folder cannot be made: a file stands where its parent should be.
    test::write_file(dir_.path() / "occupied", "");
    auto blocked = make_service("pw", {}, dir_.path() / "occupied" / "data" / "pgdata");
    EXPECT_EQ(test::error_of(blocked->start()), "Not a directory");

    // The password file cannot be written into a read-only data folder.
    fs::create_directories(dir_.path() / "readonly");
    fs::permissions(dir_.path() / "readonly", fs::perms::owner_read | fs::perms::owner_exec);
    auto no_write = make_service("pw", {}, dir_.path() / "readonly" / "pgdata");
    EXPECT_EQ(test::error_of(no_write->start()), "Permission denied");
    EXPECT_TRUE(fs::is_empty(dir_.path() / "readonly"));
    fs::permissions(dir_.path() / "readonly", fs::perms::owner_all);

    // A stale lock file that cannot be deleted.
    make_stopped_cluster();
    test::write_file(pgdata() / "postmaster.pid", "1\n");
    fs::permissions(pgdata(), fs::perms::owner_read | fs::perms::owner_exec);
    auto stuck = make_service("test-password");
    auto result = stuck->start();
    fs::permissions(pgdata(), fs::perms::owner_all);
    EXPECT_EQ(test::error_of(result), "Permission denied");
    EXPECT_NE(log_text().find(STALE_LINE), std::string::npos);
}

TEST_F(PostgresServiceTest, FailedDatabaseCreationIsTheServersMessage) {
    make_stopped_cluster();
    {
        auto service = make_service("test-password");
        ASSERT_TRUE(service->start());
        auto db = connect(*service, MAINTENANCE_DATABASE);
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(db->run_script("DROP DATABASE orvessa"));
        ASSERT_TRUE(db->run_script("ALTER SYSTEM SET default_transaction_read_only = on"));
        db->close();
        ASSERT_TRUE(service->stop());
    }
    auto service = make_service("test-password");
    EXPECT_EQ(test::error_of(service->start()), "cannot execute CREATE DATABASE in a read-only transaction");
}

TEST_F(PostgresServiceTest, ServerThatCannotStartEndsTheStartWithPgCtlsCode) {
    make_stopped_cluster();
    std::string conf = test::read_file(pgdata() / "postgresql.conf");
    test::write_file(pgdata() / "postgresql.conf", conf + "\nno_such_setting = on\n");
    auto service = make_service("test-password");
    std::size_t log_before = log_text().size();
    auto result = service->start();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "postgres exited with code 1 before it was ready.");
    // The server's own reason is one look away from the failure.
    const std::string log = log_text();
    std::size_t said = log.find("[supervisor] postgres exited with code 1 before it was ready. (pg_ctl said: ", log_before);
    ASSERT_NE(said, std::string::npos) << log;
    EXPECT_NE(log.substr(said, log.find('\n', said) - said).find("FATAL:  configuration file"), std::string::npos)
        << log;
    // No stop was tried on this path.
    EXPECT_EQ(log_text().find("waiting for server to shut down", log_before), std::string::npos);
}

TEST_F(PostgresServiceTest, StopDuringTheReadinessWaitEndsStartAndStopsTheServer) {
    // The server comes up, but refuses this password: start keeps probing until it is told to stop.
    make_stopped_cluster();
    auto service = make_service("another password");
    auto pending = std::async(std::launch::async, [&] { return service->start(); });
    // Wait until the server is up and has refused a few logins.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (occurrences(log_text(), "password authentication failed") < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    auto server_pid = test::lock_file_pid(pgdata());
    ASSERT_TRUE(server_pid) << log_text();
    const PidRecord server = record_of(*server_pid);
    ASSERT_EQ(pending.wait_for(0s), std::future_status::timeout);

    ASSERT_TRUE(service->stop());
    auto result = pending.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "postgres was stopped before it was ready.");
    EXPECT_TRUE(test::process_gone(server));
    EXPECT_FALSE(fs::exists(pgdata() / "postmaster.pid"));
}

TEST_F(PostgresServiceTest, ServerThatNeverAcceptsTheLoginTimesOut) {
    // The shell waits two minutes; the same wait, shortened, is what runs here.
    EXPECT_EQ(PgToolLimits{}.ready, 120s);
    make_stopped_cluster();
    auto service = make_service("another password", {}, std::nullopt, test::embedded_pg_root(), {.ready = 10s});
    auto result = service->start();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              R"(postgres was not ready after 10 seconds (password authentication failed for user "varnholt").)");
    // It asked the server to stop on its way out.
    EXPECT_FALSE(fs::exists(pgdata() / "postmaster.pid"));
}

TEST_F(PostgresServiceTest, ServerKilledFromOutsideIsReportedOnce) {
    auto calls = std::make_shared<test::NotifierCalls>();
    auto service = started_service(test::recording_notifier(calls));
    ASSERT_FALSE(HasFailure());
    auto pid = test::lock_file_pid(pgdata());
    ASSERT_TRUE(pid);

    auto killed_at = std::chrono::steady_clock::now();
    kill_process_tree(*pid);
    ASSERT_TRUE(calls->wait_for(1, 15s)) << log_text();
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed_at).count();
    std::cout << "reported " << seconds << " s after the kill\n";
    EXPECT_LE(seconds, 10.0);
    {
        std::lock_guard lock(calls->mutex);
        EXPECT_EQ(calls->calls[0].first, "database");
        EXPECT_EQ(calls->calls[0].second, std::optional<std::int32_t>(0));  // pg_ctl start ended with 0
    }
    EXPECT_EQ(occurrences(log_text(), "the database stopped by itself"), 1u);
    // The watcher has ended: no second report.
    std::this_thread::sleep_for(7s);
    EXPECT_EQ(calls->count(), 1u);
    // A killed server leaves its small System V segment behind (its id is on line 7 of the lock file), and
    // this sandbox's init never reaps orphans: the server stays a zombie that pg_ctl would wait for. Both are
    // cleared here before the normal stop.
    std::istringstream lock(test::read_file(pgdata() / "postmaster.pid"));
    std::string line;
    for (int i = 0; i < 7 && std::getline(lock, line); ++i) {
    }
    std::istringstream fields(line);
    std::string key, id;
    if (fields >> key >> id)
        (void)run_to_completion(Command{"/usr/bin/ipcrm", {"-m", id}, std::nullopt, {}}, "test", "ipcrm", nullptr);
    fs::remove(pgdata() / "postmaster.pid");
}

TEST_F(PostgresServiceTest, NormalStopReportsNothing) {
    auto calls = std::make_shared<test::NotifierCalls>();
    auto service = started_service(test::recording_notifier(calls));
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(service->stop());
    EXPECT_FALSE(calls->wait_for(1, 8s));
    EXPECT_EQ(log_text().find("the database stopped by itself"), std::string::npos);
}

// Every file below a folder with its size and content, to show that nothing in it changed.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        std::string key = fs::relative(entry.path(), folder).string();
        files[key] = entry.is_regular_file() ? test::read_file(entry.path()) : std::string("<not a file>");
    }
    return files;
}

// A data folder made by another PostgreSQL major version (an older or newer installation's) is refused before
// anything in it is touched: no lock file handling, no server, no upgrade attempt.
TEST_F(PostgresServiceTest, AClusterOfAnotherMajorVersionIsRefusedAndLeftAsItIs) {
    const fs::path debian = "/usr/lib/postgresql/15";
    if (!fs::exists(debian / "bin" / "initdb")) GTEST_SKIP() << "no " << debian;
    auto older = make_service("test-password", {}, std::nullopt, debian);
    ASSERT_TRUE(older->start()) << log_text();
    ASSERT_TRUE(older->stop());
    // A lock file naming a live process of another program would otherwise be deleted as stale.
    auto other = launch_and_watch(Command{"/bin/sleep", {"600"}, std::nullopt, {}}, nullptr, "test");
    ASSERT_TRUE(other) << other.error();
    struct EndIt {
        ProcessHandle handle;
        fs::path lock_file;
        ~EndIt() {
            fs::remove(lock_file);  // so that the clean-up never takes it for a server
            kill_tree_if_running(*handle.record, handle.pid);
        }
    } end_it{*other, pgdata() / "postmaster.pid"};
    test::write_file(pgdata() / "postmaster.pid", std::to_string(other->pid) + "\n");
    const auto before = snapshot(pgdata());

    auto service = make_service("test-password");
    EXPECT_EQ(test::error_of(service->start()),
              "The database in " + pgdata().string() +
                  " was created by PostgreSQL 15, but this version of Varnholt Orvessa runs PostgreSQL 17, which "
                  "cannot open it. The folder has been left as it is.");
    EXPECT_EQ(snapshot(pgdata()), before);
    EXPECT_EQ(log_text().find(STALE_LINE), std::string::npos);
}

TEST(MajorVersion, OfWhatPostgresPrints) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"postgres (PostgreSQL) 17.12\n", "17"},
        {"postgres (PostgreSQL) 15.18 (Debian 15.18-0+deb12u1)\n", "15"},
        {"postgres (PostgreSQL) 18beta1\n", "18"},
        {"postgres (PostgreSQL) 9.6.24\n", "9.6"},
        {"postgres (PostgreSQL) 9\n", std::nullopt},
        {"postgres 17.1\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [printed, major] : cases) EXPECT_EQ(major_version_of(printed), major) << printed;
}

// A first start cut short (logout, power loss, a killed session) while initdb ran: what it left beside the
// data folder never held data and is cleared, the password file included, and the next start makes the cluster.
TEST_F(PostgresServiceTest, WhatAFirstStartCutShortLeftIsClearedByTheNext) {
    fs::create_directories(data_dir() / "pgdata.new" / "global");
    test::write_file(data_dir() / "pgdata.new" / "PG_VERSION", "17\n");
    test::write_file(data_dir() / "pg-password-4242.tmp", "the old superuser password\n");
    fs::create_directories(pgdata());  // an empty folder where the cluster belongs is no obstacle either

    auto service = make_service("test-password");
    auto started = service->start();
    ASSERT_TRUE(started) << started.error() << "\n" << log_text();
    EXPECT_TRUE(PostgresService::cluster_exists(pgdata()));
    EXPECT_FALSE(fs::exists(data_dir() / "pgdata.new"));
    EXPECT_FALSE(fs::exists(data_dir() / "pg-password-4242.tmp"));
    EXPECT_TRUE(tool_record_gone(data_dir())) << "pg_ctl's record outlives it";
    for (const auto& entry : fs::directory_iterator(data_dir()))
        EXPECT_EQ(entry.path().filename(), "pgdata") << "left behind: " << entry.path();
}

// The shell was killed while initdb ran, and initdb runs on as an orphan (here a stand-in under initdb's name,
// whose file an upgrade has since replaced by the real initdb): the next start ends it before making the cluster.
TEST_F(PostgresServiceTest, AnInitdbAnEarlierRunLeftRunningIsEnded) {
    const fs::path root = dir_.path() / "pg";
    fs::create_directories(root / "bin");
    for (const char* tool : {"pg_ctl", "postgres"})
        fs::create_symlink(test::embedded_pg_root() / "bin" / tool, root / "bin" / tool);
    fs::copy_file(fs::path(ORVESSA_BINARY_DIR) / "tests" / "orvessa_test_child", root / "bin" / "initdb");
    auto orphan = launch_and_watch(Command{root / "bin" / "initdb", {"forever"}, std::nullopt, {}}, nullptr, "test");
    ASSERT_TRUE(orphan) << orphan.error();
    struct EndIt {
        ProcessHandle handle;
        ~EndIt() { kill_tree_if_running(*handle.record, handle.pid); }
    } end_it{*orphan};
    fs::create_directories(data_dir() / "run");
    test::write_file(data_dir() / "run" / "postgres-tool.pid", std::to_string(orphan->pid));
    fs::create_symlink(test::embedded_pg_root() / "bin" / "initdb", root / "bin" / "initdb.new");
    fs::rename(root / "bin" / "initdb.new", root / "bin" / "initdb");

    auto service = make_service("test-password", {}, std::nullopt, root);
    auto started = service->start();
    ASSERT_TRUE(started) << started.error() << "\n" << log_text();
    EXPECT_NE(log_text().find("[supervisor] ending the initdb an earlier run left running (pid " +
                              std::to_string(orphan->pid) + ")"),
              std::string::npos)
        << log_text();
    // Gone already; the test's own watch thread stores the exit a moment later.
    EXPECT_TRUE(wait_for_exit(*orphan->record, 60s));
    EXPECT_TRUE(test::wait_until([&] { return occurrences(log_text(), INITDB_LINE) > 0; }));
    EXPECT_EQ(occurrences(log_text(), INITDB_LINE), 1u);
}

// The tool's pid file records when the tool started: after a reboot the same pid may run the same PostgreSQL
// program for another data folder, whose tree must be left alone. A record whose start matches is ended as before.
TEST_F(PostgresServiceTest, AToolPidOfAnotherStartIsLeftRunning) {
    for (const bool same_start : {false, true}) {
        SCOPED_TRACE(same_start ? "the recorded start" : "another start");
        const fs::path root = dir_.path() / (same_start ? "pg-same" : "pg-other");
        fs::create_directories(root / "bin");
        for (const char* tool : {"pg_ctl", "postgres"})
            fs::create_symlink(test::embedded_pg_root() / "bin" / tool, root / "bin" / tool);
        fs::copy_file(fs::path(ORVESSA_BINARY_DIR) / "tests" / "orvessa_test_child", root / "bin" / "initdb");
        auto tool = launch_and_watch(Command{root / "bin" / "initdb", {"forever"}, std::nullopt, {}}, nullptr, "test");
        ASSERT_TRUE(tool) << tool.error();
        struct EndIt {
            ProcessHandle handle;
            ~EndIt() { kill_tree_if_running(*handle.record, handle.pid); }
        } end_it{*tool};
        auto started = platform::process_start_time(tool->pid);
        ASSERT_TRUE(started);
        fs::create_directories(data_dir() / "run");
        test::write_file(data_dir() / "run" / "postgres-tool.pid",
                         pid_record_text(PidRecord{tool->pid, same_start ? *started : *started + 100}));
        fs::create_symlink(test::embedded_pg_root() / "bin" / "initdb", root / "bin" / "initdb.new");
        fs::rename(root / "bin" / "initdb.new", root / "bin" / "initdb");

        auto service = make_service("test-password", {}, std::nullopt, root);
        auto ran = service->start();
        ASSERT_TRUE(ran) << ran.error() << "\n" << log_text();
        const std::string line = "ending the initdb an earlier run left running (pid " + std::to_string(tool->pid);
        EXPECT_EQ(log_text().find(line) != std::string::npos, same_start) << log_text();
        if (same_start)
            EXPECT_TRUE(wait_for_exit(*tool->record, 60s));
        else
            EXPECT_EQ(exit_status(*tool->record).state, EXIT_STATE_RUNNING) << "another data folder's tool was ended";
        ASSERT_TRUE(service->stop());
    }
}

// A package upgrade replaces the server's program file while it runs: it is still our server, so the watcher
// reports nothing and the next start recognises the old server as ours.
TEST_F(PostgresServiceTest, AServerWhoseProgramWasReplacedIsStillOurs) {
    const fs::path root = dir_.path() / "pg";
    fs::copy(test::embedded_pg_root(), root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    make_stopped_cluster();
    auto calls = std::make_shared<test::NotifierCalls>();
    auto service = make_service("test-password", test::recording_notifier(calls), std::nullopt, root);
    ASSERT_TRUE(service->start()) << log_text();
    auto pid = test::lock_file_pid(pgdata());
    ASSERT_TRUE(pid);

    const fs::path server = fs::canonical(root / "bin" / "postgres");
    fs::copy_file(server, server.string() + ".new");
    fs::rename(server.string() + ".new", server);
    EXPECT_TRUE(std::holds_alternative<LockOursRunning>(check_lock_file(pgdata(), root / "bin" / "postgres")));
    // Longer than the watcher's look and second look.
    EXPECT_FALSE(calls->wait_for(1, 8s)) << log_text();
    EXPECT_EQ(log_text().find("the database stopped by itself"), std::string::npos);
    ASSERT_TRUE(connect(*service, APP_DATABASE)) << "the server keeps serving";

    // A run that ended without stopping it: the next start stops the old server as its own.
    auto next = make_service("test-password", {}, std::nullopt, root);
    auto started = next->start();
    ASSERT_TRUE(started) << started.error() << "\n" << log_text();
    EXPECT_NE(log_text().find(std::string(EARLIER_LINE) + " (pid " + std::to_string(*pid) + ")"), std::string::npos)
        << log_text();
    EXPECT_EQ(log_text().find(STALE_LINE), std::string::npos);
}

TEST_F(PostgresServiceTest, DebianPostgresServesToo) {
    fs::path root = "/usr/lib/postgresql/15";
    if (!fs::exists(root / "bin" / "initdb")) GTEST_SKIP() << "no " << root;
    auto service = make_service("debian password", {}, std::nullopt, root);
    auto started = service->start();
    ASSERT_TRUE(started) << started.error() << "\n" << log_text();
    auto db = connect(*service, APP_DATABASE);
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(query_text(*db, "SELECT split_part(current_setting('server_version'), '.', 1)"), "15");
    ASSERT_TRUE(service->stop());
    EXPECT_FALSE(fs::exists(pgdata() / "postmaster.pid"));
}

}  // namespace
}  // namespace orvessa
