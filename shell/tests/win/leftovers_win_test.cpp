// Leftover cleanup on Windows against real processes: the pid-file reading rule through the Windows file calls,
// a leftover tree ended whole with its port freed, and everything that is not ours left running.
#include "../process/pid_file_cases.h"
#include "../process/support.h"

namespace orvessa::test {
namespace {

TEST(WinPidFile, ReadingRule) {
    TempDir dir;
    expect_pid_file_reading_rule(dir);
    // A device name in any folder is the device: endless for reading, and never a pid file.
    EXPECT_EQ(read_pid_file(dir / "NUL"), std::nullopt);
    EXPECT_EQ(read_pid_file("CONIN$"), std::nullopt);
}

class WinLeftover : public ::testing::Test {
protected:
    void SetUp() override {
        port = free_port();
        ASSERT_NE(port, 0);
        sweeper.add_file(pids);
    }

    // A helper tree as a crashed run leaves a Node.js server: the grandchild holds the port.
    ProcessHandle start_leftover() {
        auto handle = launch_and_watch(helper_command({"pid-to", pids.string(), "child", "pid-to", pids.string(),
                                                       "listen", std::to_string(port), "forever"}),
                                       log.logger, "old");
        EXPECT_TRUE(handle.has_value());
        if (!handle) return {std::make_shared<ExitRecord>(), 0};
        sweeper.add(handle->pid);
        EXPECT_TRUE(wait_until([&] { return read_pids(pids).size() == 2 && test::someone_listens(port); }, 60s));
        return *handle;
    }
    fs::path pid_file() const { return dir / "run" / "backend.pid"; }
    void write_pid_file(const std::string& content) {
        fs::create_directories(dir / "run");
        write_file(pid_file(), content);
    }
    void end_leftover(const fs::path& node) { end_leftover_child("backend", port, dir / "run", node, log.logger); }

    TempDir dir;
    QuietLog log;
    Sweeper sweeper;
    std::uint16_t port = 0;
    fs::path pids = dir / "pids";
};

TEST_F(WinLeftover, OurProgramIsEndedWithItsWholeTreeAndThePortIsFreedAgain) {
    auto leftover = start_leftover();
    write_pid_file("+" + std::to_string(leftover.pid) + "\r\n");
    end_leftover(HELPER);
    // The sequence itself waits until the port can be bound again.
    EXPECT_TRUE(platform::port_is_free(port));
    EXPECT_FALSE(fs::exists(pid_file()));
    EXPECT_TRUE(wait_for_exit(*leftover.record, 60s));
    for (auto p : read_pids(pids)) EXPECT_TRUE(wait_until_gone(p, std::chrono::seconds(30))) << p;
    EXPECT_EQ(count_of(log.text(), "[supervisor] ending the backend an earlier run left running (pid " +
                                       std::to_string(leftover.pid) + ")\n"),
              1u)
        << log.text();
}

TEST_F(WinLeftover, WhatIsNotOursIsLeftRunningAndOnlyThePidFileGoes) {
    auto bystander = start_leftover();
    const std::string pid = std::to_string(bystander.pid);
    auto ended = launch_and_watch(helper_command({"exit", "0"}), log.logger, "old");
    ASSERT_TRUE(ended.has_value());
    ASSERT_TRUE(wait_for_exit(*ended->record, 60s));
    ASSERT_TRUE(wait_until([&] { return gone(ended->pid); }));

    const std::vector<std::pair<std::string, fs::path>> cases = {
        {"-" + pid, HELPER},
        {pid + "a", HELPER},
        {"", HELPER},
        {"0x" + pid, HELPER},
        {std::to_string(ended->pid), HELPER},                         // gone
        {pid, dir / "node.exe"},                                      // another program's process
        {pid, "orvessa-no-such-node-anywhere"},                       // no Node.js program to compare with
    };
    for (const auto& [content, node] : cases) {
        write_pid_file(content);
        end_leftover(node);
        EXPECT_FALSE(fs::exists(pid_file())) << content << " " << path_text(node);
    }
    // No pid file at all: nothing happens.
    end_leftover(HELPER);
    EXPECT_TRUE(runs_helper(bystander.pid));
    EXPECT_FALSE(wait_for_exit(*bystander.record, 0ms));
    EXPECT_FALSE(platform::port_is_free(port));
    EXPECT_EQ(count_of(log.text(), "ending the"), 0u);
}

}  // namespace
}  // namespace orvessa::test
