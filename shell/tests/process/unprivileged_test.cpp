// Run as an unprivileged account: a process of another user can be seen but not examined.
#include "support.h"

namespace orvessa::test {
namespace {

TEST(Unprivileged, AProcessThatCannotBeExaminedIsLeftRunning) {
    // pid 1 belongs to root; only a privileged run may read which program it runs.
    auto probe = probe_process(1);
    if (std::holds_alternative<ProbeImage>(probe)) GTEST_SKIP() << "running with the right to examine pid 1";
    ASSERT_TRUE(std::holds_alternative<ProbeUnreadable>(probe));
    EXPECT_FALSE(wait_until_gone(1, std::chrono::seconds(0)));

    TempDir dir;
    QuietLog log;
    fs::create_directories(dir / "run");
    write_file(dir / "run" / "frontend.pid", "1");
    end_leftover_child("frontend", 1, dir / "run", "/bin/sh", log.logger);
    EXPECT_FALSE(fs::exists(dir / "run" / "frontend.pid"));
    EXPECT_TRUE(platform::process_entry_exists(1));
    EXPECT_EQ(count_of(log.text(), "ending the"), 0u);
}

}  // namespace
}  // namespace orvessa::test
