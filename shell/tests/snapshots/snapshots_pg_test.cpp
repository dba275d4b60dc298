// Snapshots of a real cluster: taken once when another build first opens the folder, and put back by the real
// executable's command, which brings the rows and the update history back exactly and refuses what it must.
#include <gtest/gtest.h>

#include <cstdlib>

#include "database/migration_runner.h"
#include "platform/instance.h"
#include "postgres/pg_support.h"
#include "versions/snapshots.h"

namespace orvessa {
namespace {

namespace fs = std::filesystem;
using test::PgFixture;
using test::read_file;
using test::write_file;

constexpr const char* INIT = "20240105090000_init";
constexpr const char* STATUS = "20240520101500_item_status";

struct CliRun {
    int code = -1;
    std::string out, err;
};

// The installed command, on this data folder, with no display and no runtime folder.
CliRun run_desktop(const fs::path& data_dir, const fs::path& scratch, const std::string& arguments) {
    fs::path out = scratch / "cli.out", err = scratch / "cli.err", code = scratch / "cli.code";
    std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY DESKTOP_USER_DATA='" + data_dir.string() + "' '" +
                          ORVESSA_BINARY_DIR "/orvessa-desktop' " + arguments + " >'" + out.string() + "' 2>'" +
                          err.string() + "'; echo $? >'" + code.string() + "'";
    (void)std::system(command.c_str());
    return {std::atoi(read_file(code).c_str()), read_file(out), read_file(err)};
}

class SnapshotPgTest : public PgFixture {
protected:
    void SetUp() override {
        PgFixture::SetUp();
        write_file(db_dir() / "baseline.sql", "CREATE TABLE \"Item\" (id int PRIMARY KEY, label text NOT NULL);\n");
        add_migration(INIT, "CREATE TABLE \"Item\" (id int PRIMARY KEY, label text NOT NULL);\n");
        write_file(db_dir() / "audit_setup.sql", "SELECT 1;\n");
        write_file(db_dir() / "purge_tenant_function.sql", "SELECT 1;\n");
    }

    fs::path db_dir() const { return dir_.path() / "db"; }
    void add_migration(const std::string& name, const std::string& sql) {
        write_file(db_dir() / "migrations" / name / "migration.sql", sql);
    }

    // One start of `build` the way the startup sequence makes it: the snapshot step before the server launches,
    // the schema step after it.
    std::shared_ptr<PostgresService> start_as(const std::string& build) {
        auto service = make_service("test-password");
        service->set_before_launch([this, build] { return snapshot_before_new_build(pgdata(), build, *logger_); });
        auto started = service->start();
        EXPECT_TRUE(started) << started.error() << "\n" << log_text();
        MigrationRunner runner(db_dir(), service, logger_);
        auto migrated = runner.start();
        EXPECT_TRUE(migrated) << migrated.error();
        EXPECT_TRUE(remember_opened_build(data_dir(), build, *service));
        return service;
    }

    void run(PostgresService& service, const std::string& sql) {
        auto db = connect(service, APP_DATABASE);
        ASSERT_TRUE(db) << db.error();
        auto done = db->run_script(sql);
        ASSERT_TRUE(done) << done.error();
    }

    // Every row and every history column, as text, in a fixed order.
    std::string contents(PostgresService& service) {
        auto db = connect(service, APP_DATABASE);
        if (!db) return "no connection: " + db.error();
        std::string out;
        for (const char* sql :
             {"SELECT concat_ws('|', id, label) FROM \"Item\" ORDER BY id",
              "SELECT concat_ws('|', id, checksum, migration_name, finished_at, rolled_back_at, started_at, logs, "
              "applied_steps_count) FROM \"_prisma_migrations\" ORDER BY started_at, id"}) {
            auto rows = db->query_rows(sql);
            if (!rows) return "query failed: " + rows.error();
            for (auto& row : *rows) out += row.text_at(0).value_or("?") + "\n";
            out += "--\n";
        }
        return out;
    }

    std::vector<std::string> snapshot_names() {
        std::vector<std::string> names;
        for (auto& entry : list_snapshots(data_dir())) names.push_back(entry.name);
        return names;
    }
};

TEST_F(SnapshotPgTest, TakenOncePerNewBuildAndRestoredExactlyByTheCommand) {
    // Build A makes the folder and its data: a first start needs no snapshot.
    auto a = start_as("build A");
    run(*a, "INSERT INTO \"Item\" VALUES (1, 'one'), (2, 'two');");
    const std::string before = contents(*a);
    ASSERT_TRUE(a->stop());
    EXPECT_TRUE(snapshot_names().empty());
    a = start_as("build A");
    ASSERT_TRUE(a->stop());
    EXPECT_TRUE(snapshot_names().empty());

    // Build B brings a migration and changes rows; its first start is preceded by a snapshot.
    add_migration(STATUS, "ALTER TABLE \"Item\" ADD COLUMN status text NOT NULL DEFAULT 'new';\n");
    auto b = start_as("build B");
    run(*b, "UPDATE \"Item\" SET label = 'changed'; DELETE FROM \"Item\" WHERE id = 2; INSERT INTO \"Item\" "
            "VALUES (3, 'three', 'x');");
    EXPECT_NE(contents(*b), before);
    ASSERT_TRUE(b->stop());
    b = start_as("build B");
    ASSERT_TRUE(b->stop());
    auto names = snapshot_names();
    ASSERT_EQ(names.size(), 1u) << log_text();
    const std::string name = names[0];
    EXPECT_NE(name.find("-build-A"), std::string::npos) << name;
    SnapshotManifest manifest = list_snapshots(data_dir())[0].manifest;
    EXPECT_EQ(manifest.from_build, "build A");
    EXPECT_EQ(manifest.to_build, "build B");
    EXPECT_EQ(manifest.postgres, std::string(trim_ascii(read_file(pgdata() / "PG_VERSION"))));
    EXPECT_EQ(manifest.migrations, std::vector<std::string>{INIT});
    EXPECT_GT(manifest.size, 1000000u);
    EXPECT_NE(log_text().find("keeping a snapshot of the database before this build opens it"), std::string::npos);
    EXPECT_NE(log_text().find("snapshot " + name + " is complete"), std::string::npos);

    CliRun listed = run_desktop(data_dir(), dir_.path(), "--list-snapshots");
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_NE(listed.out.find(name + "\n  taken: "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("  from: build A\n  to: build B\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(std::string("  migration: ") + INIT + "\n"), std::string::npos) << listed.out;

    CliRun restored = run_desktop(data_dir(), dir_.path(), "--restore-snapshot '" + name + "'");
    ASSERT_EQ(restored.code, 0) << restored.err << restored.out;

    // The snapshot is still there, and so is what the restore replaced.
    auto after = list_snapshots(data_dir());
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].name, name);
    EXPECT_EQ(after[1].manifest.from_build, "build B");
    EXPECT_EQ(after[1].manifest.to_build, "the restore of " + name);
    EXPECT_EQ(read_last_build(data_dir())->build, "build A");

    // Build A, installed again, opens exactly what it left: rows and history.
    fs::remove_all(db_dir() / "migrations" / STATUS);
    auto again = make_service("test-password");
    ASSERT_TRUE(again->start());
    EXPECT_EQ(contents(*again), before);
    ASSERT_TRUE(again->stop());
}

TEST_F(SnapshotPgTest, RestoreRefusesWhileAnInstanceHoldsTheFolderAndForNamesOutsideIt) {
    auto a = start_as("build A");
    ASSERT_TRUE(a->stop());
    a = start_as("build B");
    ASSERT_TRUE(a->stop());
    auto names = snapshot_names();
    ASSERT_EQ(names.size(), 1u);
    const std::string version_before = read_file(pgdata() / "global" / "pg_control");

    {
        // What a running instance holds for its whole life.
        auto lock = platform::FolderLock::acquire(data_dir() / "instance.lock");
        ASSERT_TRUE(lock && lock->held());
        CliRun refused = run_desktop(data_dir(), dir_.path(), "--restore-snapshot '" + names[0] + "'");
        EXPECT_NE(refused.code, 0);
        EXPECT_NE(refused.err.find("Varnholt Orvessa is running on"), std::string::npos) << refused.err;
    }

    // A name is one folder of the snapshots folder: nothing above it, nothing partial.
    fs::create_directories(data_dir() / "snapshots" / ".partial-x" / "pgdata");
    write_file(data_dir() / "snapshots" / ".partial-x" / "manifest", "from: x\n");
    for (const char* bad : {"..", "../snapshots/" , "../pgdata", "a/b", "/tmp", ".partial-x", "no-such-snapshot"}) {
        CliRun refused = run_desktop(data_dir(), dir_.path(), std::string("--restore-snapshot '") + bad + "'");
        EXPECT_NE(refused.code, 0) << bad;
        EXPECT_FALSE(refused.err.empty()) << bad;
    }
    CliRun missing = run_desktop(data_dir(), dir_.path(), "--restore-snapshot");
    EXPECT_NE(missing.code, 0);

    EXPECT_EQ(snapshot_names(), names);
    EXPECT_EQ(read_file(pgdata() / "global" / "pg_control"), version_before);
    EXPECT_EQ(read_last_build(data_dir())->build, "build B");
}

// The services tell a fault of the update (a migration that fails, a cluster the server refuses) from one a
// snapshot cannot mend (the space check before the launch), and the way back then names the copy from before
// the build that failed.
TEST_F(SnapshotPgTest, TheWayBackIsAdvisedForTheUpdatesFaultsOnly) {
    auto a = start_as("build A");
    ASSERT_TRUE(a->stop());

    // Build B's update fails in its migration: the snapshot taken before it is the way back.
    add_migration(STATUS, "ALTER TABLE \"NoSuchTable\" ADD COLUMN status text;\n");
    auto b = make_service("test-password");
    b->set_before_launch([this] { return snapshot_before_new_build(pgdata(), "build B", *logger_); });
    ASSERT_TRUE(b->start()) << log_text();
    MigrationRunner runner(db_dir(), b, logger_);
    EXPECT_FALSE(runner.start());
    EXPECT_TRUE(runner.update_failed());
    EXPECT_FALSE(b->refused_to_start());
    ASSERT_TRUE(b->stop());
    log_way_back(data_dir(), "build B", StartFault::update_failed, *logger_);
    auto names = snapshot_names();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_NE(log_text().find("\"orvessa-desktop --restore-snapshot " + names[0] + "\" puts it back"),
              std::string::npos)
        << log_text();

    // A refusal before the launch is not the cluster's.
    auto refused_early = make_service("test-password");
    refused_early->set_before_launch([] { return fail("There is not enough free space to keep a copy."); });
    EXPECT_FALSE(refused_early->start());
    EXPECT_FALSE(refused_early->refused_to_start());

    // A server that will not start on the cluster is.
    write_file(pgdata() / "postgresql.auto.conf", "shared_buffers = 'no such size'\n");
    auto refusing = make_service("test-password");
    EXPECT_FALSE(refusing->start());
    EXPECT_TRUE(refusing->refused_to_start());
    (void)refusing->stop();
}

}  // namespace
}  // namespace orvessa
