// The journal's recovery from every state a kill can leave on a file system without the one-step swap (and on
// Windows, which never has it): the three renames, last-build, the staging folder's and the mark's removal. The
// clusters are plain folders here; the real ones, and the real cuts, are in restore_fs_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "log/logger.h"
#include "platform/folder_swap.h"
#include "test_support.h"
#include "versions/restore_journal.h"
#include "versions/snapshots.h"

namespace orvessa {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

void fake_cluster(const fs::path& at, const std::string& which) {
    write_file(at / "PG_VERSION", "17\n");
    write_file(at / "which", which);
}

class RestoreJournalStates : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Logger::open(dir_.path() / "desktop.log");
        ASSERT_TRUE(opened) << opened.error();
        logger_ = *opened;
        fake_cluster(pgdata(), "old");
        fake_cluster(staged(), "new");
        write_last_build(data(), OpenedBuild{"build O", {"m_old"}});
    }
    fs::path data() const { return dir_.path() / "data"; }
    fs::path pgdata() const { return data() / "pgdata"; }
    fs::path parked() const { return platform::parked_folder(pgdata()); }
    fs::path staging() const { return data() / "snapshots" / intent_.staging; }
    fs::path staged() const { return staging() / "pgdata"; }

    test::TempDir dir_;
    std::shared_ptr<Logger> logger_;
    const RestoreIntent intent_{"20261214T060102.345Z-build-N", ".partial-restore-20261215T070000.000Z",
                                OpenedBuild{"build N", {"m_new"}}};
};

TEST_F(RestoreJournalStates, EveryStateACutLeavesEndsWithTheCopyInPlace) {
    // The steps of the swap in three renames and what follows it, in order; state N has the first N done.
    const std::vector<std::function<void()>> steps = {
        [&] { fs::rename(pgdata(), parked()); },
        [&] { fs::rename(staged(), pgdata()); },
        [&] { fs::rename(parked(), staged()); },
        [&] { ASSERT_TRUE(write_last_build(data(), intent_.restored)); },
        [&] { fs::remove_all(staging()); },
        [&] { fs::remove(pgdata() / RESTORE_MARK); },
    };
    for (std::size_t done = 0; done <= steps.size(); ++done) {
        SCOPED_TRACE("cut after step " + std::to_string(done));
        fs::remove_all(data());
        SetUp();
        ASSERT_TRUE(record_restore_intent(data(), intent_));
        for (std::size_t i = 0; i < done; ++i) steps[i]();

        auto settled = finish_interrupted_restore(data(), *logger_);
        ASSERT_TRUE(settled) << settled.error();
        EXPECT_EQ(read_file(pgdata() / "which"), "new");
        EXPECT_EQ(read_last_build(data())->build, "build N");
        EXPECT_EQ(read_last_build(data())->migrations, std::vector<std::string>{"m_new"});
        for (const fs::path& gone : {parked(), staging(), pgdata() / RESTORE_MARK, data() / RESTORE_JOURNAL})
            EXPECT_FALSE(fs::exists(gone)) << gone.string();
        // Settled is settled: a second look changes nothing.
        EXPECT_TRUE(finish_interrupted_restore(data(), *logger_));
        EXPECT_EQ(read_file(pgdata() / "which"), "new");
    }
}

// Cut before the journal was whole: nothing was moved, and nothing is.
TEST_F(RestoreJournalStates, WithoutTheJournalNothingMoves) {
    write_file(staged() / RESTORE_MARK, intent_.staging);
    write_file(data() / (std::string(RESTORE_JOURNAL) + ".tmp"), intent_text(intent_).substr(0, 20));
    ASSERT_TRUE(finish_interrupted_restore(data(), *logger_));
    EXPECT_EQ(read_file(pgdata() / "which"), "old");
    EXPECT_EQ(read_last_build(data())->build, "build O");
}

// Both the old cluster parked and something else at pgdata, with the copy not in place: nothing tells which to
// keep, so the start stops and touches nothing.
TEST_F(RestoreJournalStates, TwoClaimantsForPgdataStopTheStart) {
    ASSERT_TRUE(record_restore_intent(data(), intent_));
    fs::rename(pgdata(), parked());
    fake_cluster(pgdata(), "made since");
    auto settled = finish_interrupted_restore(data(), *logger_);
    ASSERT_FALSE(settled);
    EXPECT_NE(settled.error().find("holding a database; the folder has been left as it is."), std::string::npos)
        << settled.error();
    EXPECT_EQ(read_file(parked() / "which"), "old");
    EXPECT_EQ(read_file(staged() / "which"), "new");
    EXPECT_TRUE(fs::exists(data() / RESTORE_JOURNAL));
}

}  // namespace
}  // namespace orvessa
