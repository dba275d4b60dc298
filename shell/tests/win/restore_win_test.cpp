// Snapshots of a real cluster and their restore on Windows under Wine, through the shipped program's own commands.
// Windows has no one-step exchange of two folders, so the restore there takes the rename path; what it must leave
// is what it leaves on Linux: the snapshot's rows back, the replaced cluster kept as a snapshot, nothing half-done.
#include <gtest/gtest.h>

#include "platform/instance.h"
#include "postgres/pg_support.h"
#include "versions/snapshots.h"

namespace orvessa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct CommandRun {
    std::optional<int> code;  // nothing when it did not end in time
    std::string output;       // stdout and stderr, one line each
};

class WinRestoreTest : public test::PgFixture {
protected:
    // The shipped program's command on this data folder, with no window and no instance guard.
    CommandRun run_desktop(std::vector<std::string> arguments) {
        const fs::path out = dir_.path() / ("cli-" + std::to_string(++runs_) + ".log");
        auto log = Logger::open(out, LOG_ROTATE_LIMIT, false);
        if (!log) return {std::nullopt, log.error()};
        Command command{fs::path(ORVESSA_WINE_INSTALL) / "orvessa-desktop.exe", std::move(arguments), std::nullopt,
                        {{"DESKTOP_USER_DATA", data_dir().string()}}};
        auto launched = launch_and_watch(command, *log, "cli");
        if (!launched) return {std::nullopt, launched.error()};
        CommandRun run;
        if (wait_for_exit(*launched->record, 120s)) {
            ExitStatus status = exit_status(*launched->record);
            if (status.state == EXIT_STATE_CODE) run.code = status.code;
        } else {
            kill_tree_if_running(*launched->record, launched->pid);
        }
        // The capture threads write the last lines a moment after the exit.
        (void)test::wait_until([&] { return !test::read_file(out).empty(); }, 5s);
        run.output = test::read_file(out);
        return run;
    }

    void run(PostgresService& service, const std::string& sql) {
        auto db = connect(service, APP_DATABASE);
        ASSERT_TRUE(db) << db.error();
        auto done = db->run_script(sql);
        ASSERT_TRUE(done) << done.error();
    }

    std::string rows(PostgresService& service) {
        auto db = connect(service, APP_DATABASE);
        if (!db) return "no connection: " + db.error();
        auto found = db->query_rows("SELECT concat_ws('|', id, label) FROM item ORDER BY id");
        if (!found) return "query failed: " + found.error();
        std::string out;
        for (auto& row : *found) out += row.text_at(0).value_or("?") + "\n";
        return out;
    }

    std::vector<std::string> snapshot_names() {
        std::vector<std::string> names;
        for (auto& entry : list_snapshots(data_dir())) names.push_back(entry.name);
        return names;
    }

    int runs_ = 0;
};

TEST_F(WinRestoreTest, ASnapshotOfARealClusterIsPutBackByTheCommandWithTheReplacedOneKept) {
    auto service = started_service();
    ASSERT_FALSE(HasFailure());
    run(*service, "CREATE TABLE item (id int PRIMARY KEY, label text NOT NULL); "
                  "INSERT INTO item VALUES (1, 'one'), (2, 'two');");
    const std::string before = rows(*service);
    ASSERT_TRUE(service->stop());

    // Build B's first start on a folder build A used: the copy before the server launches.
    ASSERT_TRUE(write_last_build(data_dir(), OpenedBuild{"build A", {}}));
    auto b = make_service(test::TEMPLATE_PASSWORD);
    b->set_before_launch([this] { return snapshot_before_new_build(pgdata(), "build B", *logger_); });
    auto started = b->start();
    ASSERT_TRUE(started) << started.error() << "\n" << log_text();
    run(*b, "UPDATE item SET label = 'changed'; DELETE FROM item WHERE id = 2; INSERT INTO item VALUES (3, 'three');");
    EXPECT_NE(rows(*b), before);
    ASSERT_TRUE(b->stop());
    auto names = snapshot_names();
    ASSERT_EQ(names.size(), 1u) << log_text();
    const std::string name = names[0];

    CommandRun listed = run_desktop({"--list-snapshots"});
    EXPECT_EQ(listed.code, std::optional<int>(0)) << listed.output;
    EXPECT_NE(listed.output.find(name), std::string::npos) << listed.output;

    {
        // What a running instance holds for its whole life: the restore is refused and changes nothing.
        auto lock = platform::FolderLock::acquire(data_dir() / "instance.lock");
        ASSERT_TRUE(lock && lock->held());
        CommandRun refused = run_desktop({"--restore-snapshot", name});
        EXPECT_NE(refused.code, std::optional<int>(0)) << refused.output;
        EXPECT_NE(refused.output.find("Varnholt Orvessa is running on"), std::string::npos) << refused.output;
        EXPECT_EQ(snapshot_names(), names);
    }

    CommandRun restored = run_desktop({"--restore-snapshot", name});
    ASSERT_EQ(restored.code, std::optional<int>(0)) << restored.output;
    auto after = list_snapshots(data_dir());
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].name, name);
    EXPECT_EQ(after[1].manifest.to_build, "the restore of " + name);
    EXPECT_EQ(read_last_build(data_dir())->build, "build A");
    // Nothing of the swap is left beside the cluster or among the snapshots.
    for (const auto& entry : fs::directory_iterator(data_dir()))
        EXPECT_EQ(entry.path().filename().string().find("pgdata."), std::string::npos) << entry.path();
    for (const auto& entry : fs::directory_iterator(data_dir() / SNAPSHOTS_FOLDER))
        EXPECT_FALSE(entry.path().filename().string().starts_with(PARTIAL_PREFIX)) << entry.path();

    auto again = make_service(test::TEMPLATE_PASSWORD);
    started = again->start();
    ASSERT_TRUE(started) << started.error() << "\n" << log_text();
    EXPECT_EQ(rows(*again), before);
    ASSERT_TRUE(again->stop());
}

}  // namespace
}  // namespace orvessa
