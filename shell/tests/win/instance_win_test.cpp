// The single-instance hand-over over the named pipe, between real processes: the running instance is this test,
// the second launch a separate program that goes through the entry's own step.
#include <windows.h>


#include "../process/support.h"
#include "hand_over_inbox.h"
#include "platform/instance.h"
#include "platform/win32/user.h"

namespace orvessa::test {
namespace {

const fs::path SECOND_LAUNCH = ORVESSA_SECOND_LAUNCH;

std::string unique_identifier() {
    std::random_device rd;
    return "test.orvessa.guard" + std::to_string(rd());
}

// Runs the second launch to its end; its exit code.
std::int32_t run_second_launch(const QuietLog& log, std::vector<std::string> arguments, const fs::path& folder) {
    auto h = launch_and_watch(Command{SECOND_LAUNCH, std::move(arguments), folder, {}}, log.logger, "second");
    EXPECT_TRUE(h.has_value()) << (h ? "" : h.error());
    if (!h) return -1;
    EXPECT_TRUE(wait_for_exit(*h->record, 60s));
    auto status = exit_status(*h->record);
    EXPECT_EQ(status.state, EXIT_STATE_CODE);
    return status.code;
}

TEST(WinSecondLaunch, HandsOverItsArgumentsAndFolderAndEndsWithZero) {
    const std::string identifier = unique_identifier();
    auto running = platform::InstanceGuard::acquire(identifier);
    ASSERT_TRUE(running) << running.error();
    ASSERT_TRUE(running->primary());
    HandOverInbox inbox;
    ASSERT_TRUE(running->listen([&](platform::HandOver m) { inbox.put(std::move(m)); }));

    QuietLog log;
    TempDir folder;
    const std::vector<std::string> handed = {"--seed", "two words", "a \"quoted\" one", "", "trailing\\"};
    std::vector<std::string> arguments{identifier};
    arguments.insert(arguments.end(), handed.begin(), handed.end());
    EXPECT_EQ(run_second_launch(log, arguments, folder.path()), 0) << log.text();

    ASSERT_TRUE(inbox.wait_for_count(1));
    auto message = inbox.messages().front();
    // The program's own name comes first, as the system gives it.
    ASSERT_EQ(message.arguments.size(), handed.size() + 2) << log.text();
    EXPECT_EQ(message.arguments[1], identifier);
    EXPECT_EQ(std::vector<std::string>(message.arguments.begin() + 2, message.arguments.end()), handed);
    std::error_code ec;
    EXPECT_TRUE(fs::equivalent(fs::path(message.working_directory), folder.path(), ec)) << message.working_directory;

    // A second hand-over is served as well: the listener goes on after each one.
    EXPECT_EQ(run_second_launch(log, {identifier, "again"}, folder.path()), 0) << log.text();
    ASSERT_TRUE(inbox.wait_for_count(2));
    EXPECT_EQ(inbox.messages()[1].arguments.back(), "again");
}

TEST(WinSecondLaunch, WithNoInstanceRunningTheLaunchRunsItself) {
    QuietLog log;
    TempDir folder;
    EXPECT_EQ(run_second_launch(log, {unique_identifier(), "x"}, folder.path()), 3) << log.text();
}

// Wine runs every process as one user and reports a pipe's server as the process that holds it now, so neither
// another account's pipe nor one whose owner cannot be confirmed can be made here. What the second launch's
// check rests on is asked directly: only a live process of this user passes.
TEST(WinInstancePipe, TheOwnerCheckAcceptsOnlyLiveProcessesOfThisUser) {
    QuietLog log;
    Sweeper sweeper;
    auto live = launch_and_watch(helper_command({"forever"}), log.logger, "live");
    ASSERT_TRUE(live.has_value()) << live.error();
    sweeper.add(live->pid);
    EXPECT_TRUE(platform::win32::process_is_same_user(::GetCurrentProcessId()));
    EXPECT_TRUE(platform::win32::process_is_same_user(live->pid));
    kill_tree_if_running(*live->record, live->pid);
    ASSERT_TRUE(wait_for_exit(*live->record, 60s));
    ASSERT_TRUE(wait_until([&] { return !platform::process_entry_exists(live->pid); }));
    for (DWORD pid : {static_cast<DWORD>(live->pid), DWORD{0}, DWORD{4294967292u}})
        EXPECT_FALSE(platform::win32::process_is_same_user(pid)) << pid;
}

}  // namespace
}  // namespace orvessa::test
