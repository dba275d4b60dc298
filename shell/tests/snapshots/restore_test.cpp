// What the start and the restore find of an earlier restore and of an earlier server: the journal's text, a
// cluster that an earlier version's cut restore parked as pgdata.swap, an unreadable journal, and a lock file whose
// pid a reboot handed to another data folder's server.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "platform/process.h"
#include "postgres/pg_support.h"
#include "versions/restore_journal.h"
#include "versions/snapshots.h"

namespace orvessa {
namespace {

namespace fs = std::filesystem;
using test::PgFixture;
using test::read_file;
using test::write_file;

TEST(RestoreJournal, ItsTextReadsBackAndAnythingCutOrForeignIsRefused) {
    const RestoreIntent intent{"20261214T060102.345Z-build-A", ".partial-restore-20261215T070000.000Z",
                               OpenedBuild{"desktop 0.1.0, backend 3f2c9e1, frontend 8ab04d2", {"m1", "m2"}}};
    const std::string text = intent_text(intent);
    auto read = parse_intent(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(read->snapshot, intent.snapshot);
    EXPECT_EQ(read->staging, intent.staging);
    EXPECT_EQ(read->restored.build, intent.restored.build);
    EXPECT_EQ(read->restored.migrations, intent.restored.migrations);
    const std::string cut_line = text.substr(0, text.size() - 3);
    const std::string no_end = text.substr(0, text.find("end: "));
    std::string outside = text;
    outside.replace(outside.find(".partial-restore-"), 17, "../../");
    std::string plain = text;
    plain.replace(plain.find(".partial-restore-"), 17, "20261215");
    for (const std::string& bad : {cut_line, no_end, outside, plain, std::string(), text + "extra: 1\n",
                                   "snapshot: ../x\n" + text.substr(text.find("staging"))}) {
        EXPECT_FALSE(parse_intent(bad)) << bad;
    }
}

class RestoreLeftoversTest : public PgFixture {
protected:
    fs::path parked() const { return data_dir() / "pgdata.swap"; }

    // A cluster with one row whose label tells which it is.
    void cluster_at(const fs::path& pgdata, const std::string& label) {
        std::string why;
        ASSERT_TRUE(test::copy_template_cluster(pgdata, why)) << why;
        auto service = make_service(test::TEMPLATE_PASSWORD, {}, pgdata);
        auto started = service->start();
        ASSERT_TRUE(started) << started.error() << "\n" << log_text();
        auto db = connect(*service, APP_DATABASE);
        ASSERT_TRUE(db) << db.error();
        auto made = db->run_script("CREATE TABLE item (label text); INSERT INTO item VALUES ('" + label + "');");
        ASSERT_TRUE(made) << made.error();
        db->close();
        ASSERT_TRUE(service->stop());
    }

    std::string label_at(const fs::path& pgdata) {
        auto service = make_service(test::TEMPLATE_PASSWORD, {}, pgdata);
        if (auto started = service->start(); !started) return "no start: " + started.error();
        auto db = connect(*service, APP_DATABASE);
        if (!db) return "no connection";
        auto rows = db->query_rows("SELECT string_agg(label, ',') FROM item");
        std::string text = rows ? rows->at(0).text_at(0).value_or("?") : "no table";
        db->close();
        (void)service->stop();
        return text;
    }

    int run_desktop(const std::string& arguments) {
        std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY DESKTOP_USER_DATA='" + data_dir().string() + "' '" +
                              ORVESSA_BINARY_DIR "/orvessa-desktop' " + arguments + " >'" +
                              (dir_.path() / "cli.out").string() + "' 2>&1";
        int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// An earlier version cut at its second rename left the user's cluster parked and no pgdata: a start made a new,
// empty cluster and opened it. Now the start makes none, and its first step puts the cluster back.
TEST_F(RestoreLeftoversTest, AParkedClusterIsPutBackAndNeverHiddenByANewOne) {
    cluster_at(parked(), "the user data");
    auto service = make_service(test::TEMPLATE_PASSWORD, {}, pgdata());
    auto refused = service->start();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The database folder " + pgdata().string() + " is missing while " +
                                   parked().string() + " remains of a restore that was cut short; no new, empty "
                                   "database is made beside it.");
    EXPECT_FALSE(fs::exists(pgdata()));

    ASSERT_TRUE(finish_interrupted_restore(data_dir(), *logger_)) << log_text();
    EXPECT_FALSE(fs::exists(parked()));
    EXPECT_EQ(label_at(pgdata()), "the user data");
    EXPECT_NE(log_text().find("set aside as " + parked().string() + " is back in place"), std::string::npos);
}

// Cut at its third rename, an earlier version left both: the parked one becomes a snapshot, listed and restorable,
// and is no longer in the way of the next restore.
TEST_F(RestoreLeftoversTest, AParkedClusterBesidePgdataBecomesASnapshot) {
    cluster_at(pgdata(), "in place");
    cluster_at(parked(), "parked");
    ASSERT_TRUE(finish_interrupted_restore(data_dir(), *logger_)) << log_text();
    EXPECT_FALSE(fs::exists(parked()));
    auto all = list_snapshots(data_dir());
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].manifest.to_build, "a restore that was cut short");
    EXPECT_EQ(label_at(pgdata()), "in place");

    ASSERT_EQ(run_desktop("--restore-snapshot '" + all[0].name + "'"), 0) << read_file(dir_.path() / "cli.out");
    EXPECT_EQ(label_at(pgdata()), "parked");
}

TEST_F(RestoreLeftoversTest, AJournalThatCannotBeUnderstoodStopsTheStartAndChangesNothing) {
    cluster_at(pgdata(), "in place");
    write_file(data_dir() / RESTORE_JOURNAL, "snapshot: x\nstaging: .partial-restore-");
    auto settled = finish_interrupted_restore(data_dir(), *logger_);
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error(), "The record of a restore that was cut short, " +
                                   (data_dir() / RESTORE_JOURNAL).string() +
                                   ", cannot be understood; the data folder has been left as it is.");
    EXPECT_TRUE(fs::exists(data_dir() / RESTORE_JOURNAL));
    EXPECT_EQ(label_at(pgdata()), "in place");
}

// After a reboot, the pid in pgdata's lock file runs the same server program for another data folder. It is not
// ours: the restore goes ahead, and the start clears the lock file instead of stopping that server.
TEST_F(RestoreLeftoversTest, AServerThatARebootGaveTheLockFilesPidIsLeftAlone) {
    cluster_at(pgdata(), "ours");
    SnapshotManifest about;
    about.from_build = "build A";
    auto name = take_snapshot(data_dir(), about, *logger_);
    ASSERT_TRUE(name) << name.error();
    const fs::path elsewhere = dir_.path() / "elsewhere" / "pgdata";
    cluster_at(elsewhere, "elsewhere");
    auto other = make_service(test::TEMPLATE_PASSWORD, {}, elsewhere);
    ASSERT_TRUE(other->start()) << log_text();
    auto other_pid = test::lock_file_pid(elsewhere);
    ASSERT_TRUE(other_pid);
    auto other_started = platform::process_started_unix_seconds(*other_pid);
    ASSERT_TRUE(other_started);
    // What our server wrote before the reboot: this folder, a start an hour before the other server's.
    const std::string lock = std::to_string(*other_pid) + "\n" + pgdata().string() + "\n" +
                             std::to_string(*other_started - 3600) + "\n5432\n";

    write_file(pgdata() / "postmaster.pid", lock);
    EXPECT_EQ(run_desktop("--restore-snapshot '" + *name + "'"), 0) << read_file(dir_.path() / "cli.out");

    write_file(pgdata() / "postmaster.pid", lock);
    auto ours = make_service(test::TEMPLATE_PASSWORD, {}, pgdata());
    auto started = ours->start();
    ASSERT_TRUE(started) << started.error() << "\n" << log_text();
    EXPECT_NE(log_text().find("removing the lock file a database that is no longer running left behind"),
              std::string::npos);
    EXPECT_TRUE(connect(*other, APP_DATABASE)) << "the other data folder's server was stopped";
    EXPECT_EQ(test::lock_file_pid(elsewhere), other_pid);
}

}  // namespace
}  // namespace orvessa
