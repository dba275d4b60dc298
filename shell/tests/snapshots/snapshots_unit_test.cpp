// The snapshots folder on plain files: names made from build texts, which folders count as snapshots, the
// newest three kept, a copy that keeps contents and permissions, and the state file's reading.
#include <gtest/gtest.h>

#include <chrono>

#include "services/postgres/snapshots.h"
#include "test_support.h"

namespace orvessa {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Runs of characters that do not belong in a folder name become a single dash: the comma and space
// after "0.1.0" give one "-", not two. Dots and dashes at the front go, so "../../etc" ends as
// "etc", and a text of which nothing is left becomes "unknown". Long texts are cut: 300 letters
// come back as 100.
TEST(SnapshotNames, BuildTextsBecomeFolderNames) {
    struct Case {
        std::string build, folder;
    };
    const Case cases[] = {
        {"desktop 0.1.0, backend abc123, frontend def456", "desktop-0.1.0-backend-abc123-frontend-def456"},
        {"../../etc", "etc"},
        {"a/b\\c", "a-b-c"},
        {"..", "unknown"},
        {"", "unknown"},
        {"line\nbreak", "line-break"},
        {std::string(300, 'x'), std::string(100, 'x')},
    };
    for (const auto& c : cases) {
        std::string folder = folder_safe(c.build);
        EXPECT_EQ(folder, c.folder) << c.build;
        // What folder_safe makes must also pass the name check, or a snapshot could be taken under
        // a name that is later refused.
        EXPECT_TRUE(is_snapshot_name(folder)) << folder;
    }
}

TEST(SnapshotNames, OnlyPlainFolderNamesAreTaken) {
    // Separators and parent steps would let a name point outside the snapshots folder, and the
    // leading dot of ".partial-x" marks a copy that was never finished.
    for (const char* bad : {"", ".", "..", "../pgdata", "a/b", "a\\b", "/etc", ".partial-x", "x\ny"})
        EXPECT_FALSE(is_snapshot_name(bad)) << bad;
    EXPECT_TRUE(is_snapshot_name("20261214T060102.000Z-desktop-0.1.0"));
}

// A stand-in cluster: what matters here is files, folders and their modes, not a server.
class SnapshotFolder : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Logger::open(dir_.path() / "logs" / "desktop.log", LOG_ROTATE_LIMIT, false);
        ASSERT_TRUE(opened) << opened.error();
        logger_ = *opened;
        // The sizes matter later: 3 bytes here and 100000 in the table file are what the
        // manifest's size must add up to, while the 6 bytes of postmaster.pid must not count.
        write_file(pgdata() / "PG_VERSION", "17\n");
        write_file(pgdata() / "base" / "1" / "1259", std::string(100000, 'r'));
        write_file(pgdata() / "postmaster.pid", "12345\n");
        // The modes are set after the files are written, because write_file makes the folders with
        // default modes. Fixing them by hand keeps the comparison independent of the umask.
        fs::permissions(pgdata(), fs::perms::owner_all);
        fs::permissions(pgdata() / "base" / "1" / "1259", fs::perms::owner_read | fs::perms::owner_write);
    }
    fs::path data() const { return dir_.path(); }
    fs::path pgdata() const { return dir_.path() / "pgdata"; }
    // Takes a snapshot at a fixed time, the given number of minutes after midnight on 14 December
    // 2026, so that names and order can be foretold. The error text is read only when the check
    // fails, since gtest evaluates the streamed part only then.
    std::string snapshot_at(int minute) {
        // Only the builds and the migrations are settled here. The copy test expects the time, the
        // server version and the size to be filled in by the time the manifest is read back.
        SnapshotManifest about{"", "build " + std::to_string(minute), "next", "", 0, {"20240105090000_init"}};
        auto name = take_snapshot(data(), about, *logger_, {},
                                  std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + std::chrono::minutes(minute));
        EXPECT_TRUE(name) << name.error();
        return name.value_or("");
    }

    // Declared before the logger, so it is destroyed after it: the fixture lets go of the log
    // before the folder around it is removed.
    TempDir dir_;
    std::shared_ptr<Logger> logger_;
};

TEST_F(SnapshotFolder, CopyKeepsContentsAndModesAndLeavesTheLockFile) {
    std::string name = snapshot_at(1);
    EXPECT_EQ(name, "20261214T000100.000Z-build-1");
    fs::path copy = data() / "snapshots" / name / "pgdata";
    EXPECT_EQ(read_file(copy / "base" / "1" / "1259"), std::string(100000, 'r'));
    EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(copy / "base" / "1" / "1259").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // PostgreSQL takes this file as the sign of a running server, so a copy that carried it could
    // look like a cluster in use.
    EXPECT_FALSE(fs::exists(copy / "postmaster.pid"));

    auto all = list_snapshots(data());
    // An assertion rather than an expectation, since all[0] below would read past the end of an
    // empty list.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].manifest.from_build, "build 1");
    EXPECT_EQ(all[0].manifest.postgres, "17");
    EXPECT_EQ(all[0].manifest.taken, "2026-12-14T00:01:00Z");
    EXPECT_EQ(all[0].manifest.size, 100000u + 3u);
    EXPECT_EQ(all[0].manifest.migrations, std::vector<std::string>{"20240105090000_init"});
}

TEST_F(SnapshotFolder, KeepsTheNewestThree) {
    std::vector<std::string> names;
    // The minutes come out of order on purpose. The time in the snapshot decides what is newest,
    // which leaves 3, 4 and 5; going by the order of creation would leave 3, 2 and 5.
    for (int minute : {4, 1, 3, 2, 5}) names.push_back(snapshot_at(minute));
    std::vector<std::string> listed;
    for (auto& entry : list_snapshots(data())) listed.push_back(entry.name);
    // Comparing whole vectors also fixes the order of the list: oldest first. Later tests rely on
    // it when they take the last entry as the newest.
    EXPECT_EQ(listed, (std::vector<std::string>{"20261214T000300.000Z-build-3", "20261214T000400.000Z-build-4",
                                                 "20261214T000500.000Z-build-5"}));
    EXPECT_FALSE(fs::exists(data() / "snapshots" / "20261214T000100.000Z-build-1"));
}

TEST_F(SnapshotFolder, TwoSnapshotsInOneSecondGetTwoNames) {
    EXPECT_EQ(snapshot_at(7), "20261214T000700.000Z-build-7");
    // The same time and the same build give the same base name, so the second one gets "-2"
    // instead of writing into the first.
    EXPECT_EQ(snapshot_at(7), "20261214T000700.000Z-build-7-2");
}

TEST_F(SnapshotFolder, PartialAndManifestlessFoldersAreNotSnapshotsAndGoAtTheNextSnapshotStep) {
    // What a kill during the copy leaves: a partial folder, with or even without its manifest.
    write_file(data() / "snapshots" / ".partial-20261214T000100.000Z-x" / "pgdata" / "PG_VERSION", "17\n");
    write_file(data() / "snapshots" / ".partial-20261214T000100.000Z-x" / "manifest", "from: x\n");
    // This one has an acceptable name but no manifest, so the name alone does not make a snapshot.
    write_file(data() / "snapshots" / "20261214T000200.000Z-y" / "pgdata" / "PG_VERSION", "17\n");
    EXPECT_TRUE(list_snapshots(data()).empty());

    // The recorded build differs from the one passed below, which is what makes the next step take
    // a snapshot from "old" to "new".
    write_file(data() / "last-build", "build: old\n");
    ASSERT_TRUE(snapshot_before_new_build(pgdata(), "new", *logger_));
    EXPECT_FALSE(fs::exists(data() / "snapshots" / ".partial-20261214T000100.000Z-x"));
    auto all = list_snapshots(data());
    // Exactly one: the folder without a manifest still does not count beside the new snapshot.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].manifest.from_build, "old");
    EXPECT_EQ(all[0].manifest.to_build, "new");
}

TEST_F(SnapshotFolder, OncePerNewBuildAndNeverOnAFirstStart) {
    // Nothing exists at this path, so there is no cluster to copy. The build is recorded all the
    // same, for the next start to compare with.
    fs::path fresh = data() / "fresh" / "pgdata";
    ASSERT_TRUE(snapshot_before_new_build(fresh, "one", *logger_));
    EXPECT_TRUE(list_snapshots(data() / "fresh").empty());
    EXPECT_EQ(read_last_build(data() / "fresh")->build, "one");

    // A folder used before the build was recorded counts as opened by an unknown build.
    ASSERT_TRUE(snapshot_before_new_build(pgdata(), "one", *logger_));
    ASSERT_TRUE(snapshot_before_new_build(pgdata(), "one", *logger_));
    ASSERT_TRUE(snapshot_before_new_build(pgdata(), "two", *logger_));
    ASSERT_TRUE(snapshot_before_new_build(pgdata(), "two", *logger_));
    auto all = list_snapshots(data());
    // Four calls on the used folder leave two snapshots, unknown to one and one to two. The
    // repeated calls add none, because the build was recorded by the call before.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].manifest.from_build, "unknown");
    EXPECT_EQ(all[1].manifest.from_build, "one");
    EXPECT_EQ(all[1].manifest.to_build, "two");

    // What a failed start adds to its log: the way back to the newest one.
    log_way_back(data(), *logger_);
    EXPECT_NE(read_file(logger_->path()).find("\"orvessa-desktop --restore-snapshot " + all[1].name + "\" puts it back"),
              std::string::npos);
}

TEST_F(SnapshotFolder, StateFileKeepsBuildTextsOnOneLine) {
    // The state file is read line by line, so a line break kept inside a value would begin a line
    // of its own, and "build: forged" could pass for the recorded build. Breaks are turned into
    // spaces instead.
    ASSERT_TRUE(write_last_build(data(), OpenedBuild{"backend a\nbuild: forged", {"m1", "m2\nbuild: x"}}));
    auto opened = read_last_build(data());
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->build, "backend a build: forged");
    EXPECT_EQ(opened->migrations, (std::vector<std::string>{"m1", "m2 build: x"}));

    write_file(data() / "last-build", "not a state file\n");
    // A file without a build line gives no result at all, not a result with an empty build.
    EXPECT_FALSE(read_last_build(data()));
}

}  // namespace
}  // namespace orvessa
