// The copy under a snapshot on real file systems, as root: a system copy that stops short, the free space an
// ext4 folder must keep after the copy, and a clone-capable XFS that needs no room for the copy itself.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "test_support.h"
#include "versions/cluster_copy.h"
#include "versions/snapshots.h"

namespace orvessa {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

constexpr std::uint64_t MB = 1024 * 1024;

int sh(const std::string& command) { return std::system(command.c_str()); }

// A file system of its own, in an image file, mounted for the test's lifetime.
class LoopMount {
public:
    LoopMount(const fs::path& dir, const std::string& mkfs, std::uint64_t megabytes)
        : image_(dir / "fs.img"), mount_(dir / "mnt") {
        fs::create_directories(mount_);
        std::string made = "truncate -s " + std::to_string(megabytes) + "M '" + image_.string() + "' && " + mkfs +
                           " '" + image_.string() + "' >/dev/null 2>&1 && mount -o loop '" + image_.string() +
                           "' '" + mount_.string() + "'";
        mounted_ = sh(made) == 0;
    }
    ~LoopMount() {
        if (mounted_ && sh("umount '" + mount_.string() + "'") != 0) (void)sh("umount -l '" + mount_.string() + "'");
        std::error_code ec;
        fs::remove(image_, ec);
    }
    bool mounted() const { return mounted_; }
    const fs::path& path() const { return mount_; }

private:
    fs::path image_, mount_;
    bool mounted_ = false;
};

// A stand-in cluster whose bulk is one allocated (not sparse) file.
void make_cluster(const fs::path& pgdata, std::uint64_t bytes) {
    write_file(pgdata / "PG_VERSION", "17\n");
    write_file(pgdata / "global" / "pg_control", std::string(8192, 'c'));
    fs::create_directories(pgdata / "base" / "1");
    ASSERT_EQ(sh("fallocate -l " + std::to_string(bytes) + " '" + (pgdata / "base" / "1" / "16384").string() + "'"), 0);
}

std::uint64_t free_bytes(const fs::path& dir) { return fs::space(dir).available; }

class SnapshotCopy : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) FAIL() << "these tests mount file systems and fault-inject with strace: run them as root";
    }
    std::shared_ptr<Logger> logger_at(const fs::path& dir) {
        auto opened = Logger::open(dir / "logs" / "desktop.log", LOG_ROTATE_LIMIT, false);
        EXPECT_TRUE(opened) << opened.error();
        return opened.value_or(nullptr);
    }
    Expected<std::string> snapshot(const fs::path& data, Logger& logger) {
        return take_snapshot(data, SnapshotManifest{"", "old", "new", "", 0, {}}, logger);
    }
    TempDir dir_;
};

// Run by the test below, under strace: a snapshot of the cluster that ORVESSA_SHORT_COPY_DATA names.
TEST_F(SnapshotCopy, DISABLED_SnapshotUnderFaultInjection) {
    const char* data = std::getenv("ORVESSA_SHORT_COPY_DATA");
    ASSERT_NE(data, nullptr);
    auto logger = logger_at(data);
    ASSERT_TRUE(logger);
    auto taken = snapshot(data, *logger);
    ASSERT_TRUE(taken) << taken.error();
}

// No server runs while the cluster is copied, so copy_file_range returning 0 before a file's end means the file
// system did not copy: the copy falls back to reading and writing rather than leave a short file behind a manifest
// that looks right. The fault is injected into the real system call.
TEST_F(SnapshotCopy, ASystemCopyThatStopsShortFallsBackToAPlainCopy) {
    const fs::path data = dir_.path() / "data";
    write_file(data / "pgdata" / "PG_VERSION", "17\n");
    std::string relation(300000, '\0');
    for (std::size_t i = 0; i < relation.size(); ++i) relation[i] = static_cast<char>('a' + i % 26);
    write_file(data / "pgdata" / "base" / "1" / "1259", relation);

    // Clones refused as a file system without them would, every copy_file_range answered with 0.
    const std::string command = "ORVESSA_SHORT_COPY_DATA='" + data.string() +
                                "' strace -f -qq -o /dev/null -e trace=ioctl,copy_file_range "
                                "-e inject=ioctl:error=EOPNOTSUPP -e inject=copy_file_range:retval=0 '" +
                                fs::read_symlink("/proc/self/exe").string() +
                                "' --gtest_also_run_disabled_tests "
                                "--gtest_filter=SnapshotCopy.DISABLED_SnapshotUnderFaultInjection >'" +
                                (dir_.path() / "inner.out").string() + "' 2>&1";
    ASSERT_EQ(sh(command), 0) << read_file(dir_.path() / "inner.out");

    auto all = list_snapshots(data);
    ASSERT_EQ(all.size(), 1u);
    const fs::path copy = data / "snapshots" / all[0].name / "pgdata";
    const std::string copied = read_file(copy / "base" / "1" / "1259");
    EXPECT_EQ(copied.size(), relation.size());
    EXPECT_TRUE(copied == relation) << "the copy's bytes differ";
    EXPECT_EQ(read_file(copy / "PG_VERSION"), "17\n");
    EXPECT_EQ(all[0].manifest.size, relation.size() + 3);
    EXPECT_EQ(all[0].manifest.files, 2u);
    EXPECT_NE(read_file(data / "logs" / "desktop.log").find("2 file(s) copied"), std::string::npos);
}

// After the copy, the server must still find room to start: a fixed floor and a tenth of the cluster stay free.
TEST_F(SnapshotCopy, KeepsAMarginFreeBesideTheCopyOnAFileSystemThatCannotShareBlocks) {
    struct Case {
        const char* name;
        std::uint64_t spare;  // free beyond the copy itself, once the disk is filled up to it
        bool taken;
    };
    const std::uint64_t cluster = 40 * MB;
    const Case cases[] = {
        {"room for the copy and the margin", FREE_SPACE_FLOOR + cluster / FREE_SPACE_FRACTION + 16 * MB, true},
        {"room for the copy alone", 16 * MB, false},
    };
    for (const auto& c : cases) {
        TempDir scratch;
        LoopMount ext4(scratch.path(), "mkfs.ext4 -q -F -m 0", 400);
        ASSERT_TRUE(ext4.mounted()) << "mkfs.ext4 or the loop mount failed";
        const fs::path data = ext4.path() / "data";
        make_cluster(data / "pgdata", cluster);
        auto logger = logger_at(data);
        ASSERT_TRUE(logger);
        const std::uint64_t fill = free_bytes(ext4.path()) - cluster - c.spare;
        ASSERT_EQ(sh("fallocate -l " + std::to_string(fill) + " '" + (ext4.path() / "filler").string() + "'"), 0);

        auto taken = snapshot(data, *logger);
        EXPECT_EQ(bool(taken), c.taken) << c.name << ": " << (taken ? *taken : taken.error());
        if (!taken) {
            EXPECT_NE(taken.error().find("There is not enough free space"), std::string::npos) << taken.error();
            EXPECT_TRUE(list_snapshots(data).empty()) << c.name;
            EXPECT_TRUE(fs::is_empty(data / "snapshots")) << c.name;
        }
    }
}

// Where copies share blocks, a snapshot costs next to nothing: only the margin is asked for, so a cluster larger
// than the free space is still kept.
TEST_F(SnapshotCopy, AsksOnlyForTheMarginWhereCopiesShareBlocks) {
    LoopMount xfs(dir_.path(), "mkfs.xfs -q -f -m reflink=1", 700);
    ASSERT_TRUE(xfs.mounted()) << "mkfs.xfs or the loop mount failed";
    const fs::path data = xfs.path() / "data";
    const std::uint64_t cluster = 350 * MB;
    make_cluster(data / "pgdata", cluster);
    ASSERT_LT(free_bytes(xfs.path()), cluster);
    ASSERT_GT(free_bytes(xfs.path()), space_needed(cluster, true));
    auto logger = logger_at(data);
    ASSERT_TRUE(logger);

    auto taken = snapshot(data, *logger);
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_NE(read_file(data / "logs" / "desktop.log").find("3 file(s) shared with the original"), std::string::npos)
        << read_file(data / "logs" / "desktop.log");
    auto all = list_snapshots(data);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].manifest.files, 3u);
    EXPECT_EQ(all[0].manifest.size, cluster + 8192 + 3);
}

}  // namespace
}  // namespace orvessa
