// The snapshots folder on plain files: names made from build texts, which folders count as snapshots, the
// newest three kept, a copy that keeps contents and permissions, and the state file's reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "test_support.h"
#include "versions/snapshots.h"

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
        write_file(pgdata() / "PG_VERSION", "17\n");
        write_file(pgdata() / "base" / "1" / "1259", std::string(100000, 'r'));
        write_file(pgdata() / "postmaster.pid", "12345\n");
        fs::permissions(pgdata(), fs::perms::owner_all);
        fs::permissions(pgdata() / "base" / "1" / "1259", fs::perms::owner_read | fs::perms::owner_write);
    }
    fs::path data() const { return dir_.path(); }
    fs::path pgdata() const { return dir_.path() / "pgdata"; }
    static std::chrono::system_clock::time_point at(int minute) {
        return std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + std::chrono::minutes(minute);
    }
    std::string snapshot_at(int minute, std::string_view keep_also = {}, std::string to = "next") {
        SnapshotManifest about{"", "build " + std::to_string(minute), to, "", 0, {"20240105090000_init"}};
        auto name = take_snapshot(data(), about, *logger_, keep_also, at(minute));
        EXPECT_TRUE(name) << name.error();
        return name.value_or("");
    }
    std::vector<std::string> listed() {
        std::vector<std::string> names;
        for (auto& entry : list_snapshots(data())) names.push_back(entry.name);
        return names;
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
    EXPECT_FALSE(fs::exists(copy / "postmaster.pid"));

    auto all = list_snapshots(data());
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].manifest.from_build, "build 1");
    EXPECT_EQ(all[0].manifest.postgres, "17");
    EXPECT_EQ(all[0].manifest.taken, "2026-12-14T00:01:00Z");
    EXPECT_EQ(all[0].manifest.size, 100000u + 3u);
    EXPECT_EQ(all[0].manifest.files, 2u);
    EXPECT_EQ(all[0].manifest.sequence, 1u);
    EXPECT_EQ(all[0].manifest.migrations, std::vector<std::string>{"20240105090000_init"});
    EXPECT_TRUE(all[0].ours);
}

// The clock of a dual-boot machine whose hardware clock runs on local time can jump back by hours: the snapshots
// keep the order they were made in, and the one just made is never the one pruned.
TEST_F(SnapshotFolder, KeepsTheNewestThreeInTheOrderTheyWereMadeWhateverTheClockSays) {
    std::vector<std::string> names;
    for (int minute : {40, 10, 30, 20, 5}) names.push_back(snapshot_at(minute));
    EXPECT_EQ(listed(), (std::vector<std::string>{names[2], names[3], names[4]}));
    EXPECT_FALSE(fs::exists(data() / "snapshots" / names[0]));
    EXPECT_FALSE(fs::exists(data() / "snapshots" / names[1]));
}

TEST_F(SnapshotFolder, NeverPrunesTheCopyJustKeptNorTheOneBeingRestored) {
    std::vector<std::string> names;
    for (int minute : {10, 11, 12}) names.push_back(snapshot_at(minute));
    // What a restore of the oldest does, with the clock gone back: keep the current cluster, sparing the one it
    // restores beside the newest three.
    std::string kept = snapshot_at(1, names[0]);
    EXPECT_EQ(listed(), (std::vector<std::string>{names[0], names[1], names[2], kept}));
    std::string next = snapshot_at(0);
    EXPECT_EQ(listed(), (std::vector<std::string>{names[2], kept, next}));
}

TEST_F(SnapshotFolder, LeavesFoldersTheUserMadeOrNamedAloneAndUncounted) {
    std::string first = snapshot_at(1);
    // A copy the user keeps under a name of their own, a folder without a manifest, one with a manifest of
    // something else.
    fs::copy(data() / "snapshots" / first, data() / "snapshots" / "before-upgrade", fs::copy_options::recursive);
    fs::copy(data() / "snapshots" / first, data() / "snapshots" / (first + "-mine"), fs::copy_options::recursive);
    write_file(data() / "snapshots" / "zz-notes" / "pgdata" / "PG_VERSION", "17\n");
    write_file(data() / "snapshots" / "zz-other" / "pgdata" / "PG_VERSION", "17\n");
    write_file(data() / "snapshots" / "zz-other" / "manifest", "owner: someone else\n");
    std::vector<std::string> ours{first};
    for (int minute : {2, 3, 4}) ours.push_back(snapshot_at(minute));

    for (const char* theirs : {"before-upgrade", "zz-notes", "zz-other"})
        EXPECT_TRUE(fs::exists(data() / "snapshots" / theirs)) << theirs;
    EXPECT_TRUE(fs::exists(data() / "snapshots" / (first + "-mine")));
    std::vector<std::string> counted;
    for (auto& entry : list_snapshots(data()))
        if (entry.ours) counted.push_back(entry.name);
    EXPECT_EQ(counted, (std::vector<std::string>{ours[1], ours[2], ours[3]}));
    // The user's copies are still snapshots one can list and restore; the folders without our manifest are not.
    auto all = listed();
    EXPECT_NE(std::find(all.begin(), all.end(), "before-upgrade"), all.end());
    EXPECT_EQ(std::find(all.begin(), all.end(), "zz-notes"), all.end());
    EXPECT_EQ(std::find(all.begin(), all.end(), "zz-other"), all.end());
}

// Manifests written before the sequence was recorded: ordered by when they were taken, and before every newer one.
TEST_F(SnapshotFolder, OlderManifestsWithoutASequenceStillOrderByTheirTime) {
    for (auto [name, taken] : {std::pair{"20261214T000900.000Z-b", "2026-12-14T00:09:00Z"},
                               std::pair{"20261214T000700.000Z-a", "2026-12-14T00:07:00Z"}}) {
        write_file(data() / "snapshots" / name / "pgdata" / "PG_VERSION", "17\n");
        write_file(data() / "snapshots" / name / "manifest",
                   std::string("taken: ") + taken + "\nfrom: x\nto: y\npostgres: 17\nsize: 3\n");
    }
    std::string made = snapshot_at(1);
    EXPECT_EQ(listed(), (std::vector<std::string>{"20261214T000700.000Z-a", "20261214T000900.000Z-b", made}));
    auto all = list_snapshots(data());
    EXPECT_FALSE(all[0].manifest.files);
    EXPECT_TRUE(all[0].ours);
    EXPECT_EQ(all[2].manifest.sequence, 1u);
}

// A pg_wal or a tablespace kept elsewhere through a link: a copy of the link would share its files with the live
// cluster, so the snapshot is refused, before anything is copied, with the reason.
TEST_F(SnapshotFolder, RefusesAClusterWithLinksBeforeCopyingAnything) {
    struct Case {
        std::string link, shares;
    };
    const Case cases[] = {{"pg_wal", "the write-ahead log"}, {"pg_tblspc/16384", "a tablespace"}};
    for (const auto& c : cases) {
        TempDir elsewhere;
        write_file(elsewhere.path() / "000000010000000000000001", std::string(1000, 'w'));
        fs::create_directories((pgdata() / c.link).parent_path());
        fs::create_directory_symlink(elsewhere.path(), pgdata() / c.link);
        SnapshotManifest about{"", "old", "new", "", 0, {}};
        auto taken = take_snapshot(data(), about, *logger_);
        ASSERT_FALSE(taken) << c.link;
        EXPECT_NE(taken.error().find((pgdata() / c.link).string() + " is a link to " + elsewhere.path().string()),
                  std::string::npos)
            << taken.error();
        EXPECT_NE(taken.error().find("share " + c.shares), std::string::npos) << taken.error();
        EXPECT_TRUE(fs::is_empty(data() / "snapshots")) << c.link;
        fs::remove(pgdata() / c.link);
    }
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
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].manifest.from_build, "unknown");
    EXPECT_EQ(all[1].manifest.from_build, "one");
    EXPECT_EQ(all[1].manifest.to_build, "two");

}

// The advice names the copy from before the build that failed, not simply the newest, and only for faults that
// putting the old data back mends.
TEST_F(SnapshotFolder, WayBackNamesTheSnapshotFromBeforeThisBuildOnlyForFaultsItMends) {
    const std::string to_two = snapshot_at(1, {}, "two");
    snapshot_at(2, {}, "three");
    struct Case {
        const char* name;
        StartFault fault;
        bool completed;
        bool advised;
    };
    const Case cases[] = {
        {"a migration failed", StartFault::update_failed, true, true},
        {"the server refused on the first start", StartFault::server_refused, false, true},
        {"the server refused after a completed start", StartFault::server_refused, true, false},
        {"a busy port, a time-out, the space check", StartFault::other, false, false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(write_last_build(data(), OpenedBuild{"two", {}, c.completed}));
        const auto before = read_file(logger_->path()).size();
        log_way_back(data(), "two", c.fault, *logger_);
        std::string added = read_file(logger_->path()).substr(before);
        if (c.advised)
            EXPECT_NE(added.find("\"orvessa-desktop --restore-snapshot " + to_two + "\" puts it back"),
                      std::string::npos)
                << c.name << ": " << added;
        else
            EXPECT_EQ(added.find("restore-snapshot"), std::string::npos) << c.name << ": " << added;
    }
    // A build no snapshot was taken for has nothing to go back to.
    const auto before = read_file(logger_->path()).size();
    log_way_back(data(), "four", StartFault::update_failed, *logger_);
    EXPECT_EQ(read_file(logger_->path()).substr(before).find("restore-snapshot"), std::string::npos);
}

TEST_F(SnapshotFolder, StateFileKeepsBuildTextsOnOneLine) {
    ASSERT_TRUE(write_last_build(data(), OpenedBuild{"backend a\nbuild: forged", {"m1", "m2\nbuild: x"}}));
    auto opened = read_last_build(data());
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->build, "backend a build: forged");
    EXPECT_EQ(opened->migrations, (std::vector<std::string>{"m1", "m2 build: x"}));

    write_file(data() / "last-build", "not a state file\n");
    EXPECT_FALSE(read_last_build(data()));

    // A new build's first start is pending until one completes; a file without the line counts as completed.
    ASSERT_TRUE(write_last_build(data(), OpenedBuild{"b", {}, false}));
    EXPECT_FALSE(read_last_build(data())->completed);
    write_file(data() / "last-build", "build: b\n");
    EXPECT_TRUE(read_last_build(data())->completed);
}

}  // namespace
}  // namespace orvessa
