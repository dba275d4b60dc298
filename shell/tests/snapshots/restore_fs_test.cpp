// The restore on every file system a data folder may sit on, cut by a kill at each of its renames: the real
// executable runs under strace, which kills it at its Nth rename; then the start's first step settles the folder,
// and the cluster in place must be the old one or the restored one, whole, with the last-build that belongs to it,
// never an empty one. The same file systems give the figures of the snapshot: how it copied, and how long a
// 125 MB cluster took.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>

#include "postgres/pg_support.h"
#include "support/file_systems.h"
#include "versions/cluster_copy.h"
#include "versions/restore_journal.h"
#include "versions/snapshots.h"

namespace orvessa {
namespace {

namespace fs = std::filesystem;
using test::PgFixture;
using test::read_file;

constexpr const char* OLD_ROWS = "1:old,3:old";
constexpr const char* NEW_ROWS = "1:new,2:new";
constexpr const char* OLD_BUILD = "build O";
constexpr const char* NEW_BUILD = "build N";
// strace ends itself with the signal that ended the program.
constexpr int KILLED = 128 + 9;
// Far more renames than a restore makes; the loop ends at the first run that is not cut.
constexpr int MOST_RENAMES = 40;

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

int shell(const std::string& command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Where a run is cut: at the Nth call of one of the renaming system calls. strace counts each call on its own,
// so every call of each is a cut of its own.
struct Cut {
    std::string call;
    int nth = 0;
};
constexpr const char* RENAME_CALLS[] = {"rename", "renameat", "renameat2"};

// The real executable on this data folder; with a cut, killed there.
int restore_command(const fs::path& data_dir, const std::string& name, std::optional<Cut> cut,
                    const fs::path& scratch) {
    std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY DESKTOP_USER_DATA=" + quoted(data_dir) + " ";
    if (cut)
        command += "strace -f -qq -o /dev/null -e trace=" + cut->call + " -e inject=" + cut->call +
                   ":signal=KILL:when=" + std::to_string(cut->nth) + " ";
    command += quoted(fs::path(ORVESSA_BINARY_DIR) / "orvessa-desktop") + " --restore-snapshot '" + name + "' >" +
               quoted(scratch / "restore.out") + " 2>&1";
    return shell(command);
}

struct Row {
    std::string copy_method;
    std::string snapshot_time;
    std::string kills;
};
std::map<std::string, Row>& rows() {
    static std::map<std::string, Row> table;
    return table;
}

// The figures of every file system this run covered, as one table.
class PrintFigures : public ::testing::Environment {
public:
    void TearDown() override {
        if (rows().empty()) return;
        std::cout << "\n| file system | copy method (snapshot's log line) | snapshot of a 125 MB cluster | restore "
                     "killed at each rename |\n|---|---|---|---|\n";
        for (const auto& [kind, row] : rows())
            std::cout << "| " << kind << " | " << row.copy_method << " | " << row.snapshot_time << " | " << row.kills
                      << " |\n";
    }
};
const auto* const figures = ::testing::AddGlobalTestEnvironment(new PrintFigures);

class RestoreOnFileSystem : public PgFixture, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        PgFixture::SetUp();
        std::string why;
        auto kinds = test::mounted_file_systems(why);
        ASSERT_FALSE(kinds.empty()) << why;
        ASSERT_NE(std::find(kinds.begin(), kinds.end(), GetParam()), kinds.end())
            << GetParam() << " is not among the mounted file systems";
        base_ = test::file_systems_dir() / GetParam() / ("t" + std::to_string(::getpid()));
        fs::remove_all(base_);
        fs::create_directories(base_);
    }
    void TearDown() override {
        PgFixture::TearDown();
        std::error_code ec;
        fs::remove_all(base_, ec);
    }

    void sql(const fs::path& pgdata, const std::string& script) {
        auto service = make_service(test::TEMPLATE_PASSWORD, {}, pgdata);
        auto started = service->start();
        ASSERT_TRUE(started) << started.error() << "\n" << log_text();
        auto db = connect(*service, APP_DATABASE);
        ASSERT_TRUE(db) << db.error();
        auto done = db->run_script(script);
        ASSERT_TRUE(done) << done.error();
        db->close();
        ASSERT_TRUE(service->stop());
    }

    // The rows of the cluster, or what kept it from answering.
    std::string rows_of(const fs::path& pgdata) {
        if (!PostgresService::cluster_exists(pgdata)) return "no cluster";
        auto service = make_service(test::TEMPLATE_PASSWORD, {}, pgdata);
        auto started = service->start();
        if (!started) return "no start: " + started.error();
        auto db = connect(*service, APP_DATABASE);
        if (!db) return "no connection: " + db.error();
        auto found = db->query_rows("SELECT coalesce(string_agg(id || ':' || label, ',' ORDER BY id), 'empty') "
                                    "FROM item");
        std::string text = found ? found->at(0).text_at(0).value_or("?") : "no table: " + found.error();
        db->close();
        (void)service->stop();
        return text;
    }

    // A data folder whose pgdata holds the old rows (last opened by OLD_BUILD) and whose one snapshot holds the
    // new ones (taken from NEW_BUILD). The snapshot's name.
    std::string make_folder(const fs::path& data) {
        std::string why;
        if (!test::copy_template_cluster(data / "pgdata", why)) {
            ADD_FAILURE() << why;
            return {};
        }
        sql(data / "pgdata", "CREATE TABLE item (id int PRIMARY KEY, label text NOT NULL);"
                             "INSERT INTO item VALUES (1, 'new'), (2, 'new');");
        SnapshotManifest about;
        about.from_build = NEW_BUILD;
        about.to_build = OLD_BUILD;
        about.migrations = {"m_new"};
        auto name = take_snapshot(data, about, *logger_);
        if (!name) {
            ADD_FAILURE() << name.error();
            return {};
        }
        sql(data / "pgdata", "UPDATE item SET label = 'old'; DELETE FROM item WHERE id = 2; "
                             "INSERT INTO item VALUES (3, 'old');");
        EXPECT_TRUE(write_last_build(data, OpenedBuild{OLD_BUILD, {"m_old"}}));
        return *name;
    }

    fs::path base_;
};

TEST_P(RestoreOnFileSystem, AKillAtAnyRenameLeavesTheOldOrTheNewClusterWhole) {
    const fs::path pristine = base_ / "pristine", work = base_ / "data";
    const std::string name = make_folder(pristine);
    ASSERT_FALSE(name.empty());
    std::ostringstream kills;
    for (const char* call : RENAME_CALLS) {
        bool ran_through = false;
        for (int nth = 1; nth <= MOST_RENAMES && !ran_through; ++nth) {
            SCOPED_TRACE("killed at " + std::string(call) + " " + std::to_string(nth));
            fs::remove_all(work);
            ASSERT_EQ(shell("cp -a " + quoted(pristine) + " " + quoted(work)), 0);
            const int code = restore_command(work, name, Cut{call, nth}, base_);
            ran_through = code != KILLED;
            ASSERT_EQ(ran_through ? code : 0, 0) << read_file(base_ / "restore.out");
            // A run that is not cut is looked at once, after the last call.
            if (ran_through && nth > 1) break;

            // What the start does first, on a folder no server runs on.
            auto settled = finish_interrupted_restore(work, *logger_);
            ASSERT_TRUE(settled) << settled.error() << "\n" << log_text();
            EXPECT_FALSE(fs::exists(work / RESTORE_JOURNAL));
            EXPECT_FALSE(fs::exists(work / "pgdata.swap"));
            const std::string found = rows_of(work / "pgdata");
            auto last = read_last_build(work);
            ASSERT_TRUE(last);
            if (found == NEW_ROWS) {
                EXPECT_EQ(last->build, NEW_BUILD) << "the restored cluster is recorded as the replaced build's";
                EXPECT_EQ(last->migrations, std::vector<std::string>{"m_new"});
            } else {
                EXPECT_EQ(found, OLD_ROWS) << "neither the old nor the restored cluster\n" << log_text();
                EXPECT_EQ(last->build, OLD_BUILD);
            }
            if (ran_through) EXPECT_EQ(found, NEW_ROWS);
            if (ran_through) break;
            kills << (kills.tellp() > 0 ? ", " : "") << call << " " << nth << ": "
                  << (found == NEW_ROWS ? "new" : found == OLD_ROWS ? "old" : "LOST");

            // Nothing of the cut restore stands in the way of the next one.
            EXPECT_EQ(restore_command(work, name, std::nullopt, base_), 0) << read_file(base_ / "restore.out");
            for (fs::directory_iterator it(work / SNAPSHOTS_FOLDER), end; it != end; ++it)
                EXPECT_FALSE(it->path().filename().string().starts_with(RESTORE_STAGING_PREFIX)) << it->path();
        }
        EXPECT_TRUE(ran_through) << "the restore made more than " << MOST_RENAMES << " calls of " << call;
    }
    rows()[GetParam()].kills = kills.str();
    std::cout << "[" << GetParam() << "] restore killed at each rename: " << kills.str() << "\n";
}

// Figures only: how the snapshot copied here, and how long a 125 MB cluster took.
TEST_P(RestoreOnFileSystem, SnapshotFigures) {
    const fs::path data = base_ / "figures";
    std::string why;
    ASSERT_TRUE(test::copy_template_cluster(data / "pgdata", why)) << why;
    {
        // Rows that do not compress away, with their WAL, until the cluster is 125 MB.
        auto service = make_service(test::TEMPLATE_PASSWORD, {}, data / "pgdata");
        ASSERT_TRUE(service->start()) << log_text();
        auto db = connect(*service, APP_DATABASE);
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(db->run_script("CREATE TABLE filler (id int, pad text);"));
        while (tree_size(data / "pgdata").value_or(0) < 125ull * 1000 * 1000) {
            auto added = db->run_script("INSERT INTO filler SELECT g, repeat(md5(random()::text), 30) FROM "
                                        "generate_series(1, 4000) g; CHECKPOINT;");
            ASSERT_TRUE(added) << added.error();
        }
        db->close();
        ASSERT_TRUE(service->stop());
    }
    SnapshotManifest about;
    about.from_build = "figures";
    const auto began = std::chrono::steady_clock::now();
    auto name = take_snapshot(data, about, *logger_);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ASSERT_TRUE(name) << name.error();
    const std::string log = log_text();
    const std::string marker = "snapshot " + *name + " is complete: ";
    const std::size_t at = log.find(marker);
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at + marker.size(), log.find('\n', at) - at - marker.size());
    char time_text[32];
    std::snprintf(time_text, sizeof time_text, "%.2f s", seconds);
    rows()[GetParam()].copy_method = line;
    rows()[GetParam()].snapshot_time = time_text;
    std::cout << "[" << GetParam() << "] snapshot " << line << " in " << time_text << "\n";
}

INSTANTIATE_TEST_SUITE_P(EveryFileSystem, RestoreOnFileSystem,
                         ::testing::Values("ext4", "xfs", "btrfs", "tmpfs", "bindfs"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace orvessa
