// The one launch path, exit records, waiting and the tree kill, against real processes.
#include <sys/stat.h>

#include <csignal>
#include <cstdio>

#include "platform/env.h"
#include "supervision/run.h"
#include "support.h"

namespace orvessa::test {
namespace {


TEST(Launch, BothStreamsReachTheLogLineByLineEvenWhenNotUtf8) {
    QuietLog log;
    Sweeper sweeper;
    auto h = launch(sweeper, log.logger,
                    {"out", "hello", "err", "only on stderr", "invalid", "spam", "3000", "partial", "last words"});
    ASSERT_TRUE(wait_for_exit(*h.record, 30s));
    EXPECT_EQ(exit_status(*h.record).state, EXIT_STATE_CODE);
    EXPECT_TRUE(log.has("[backend] hello\n"));
    EXPECT_TRUE(log.has("[backend] only on stderr\n"));
    EXPECT_TRUE(log.has("[backend] bad \xEF\xBF\xBD\xEF\xBF\xBD here\n"));
    EXPECT_TRUE(log.has("[backend] line 2999\n"));
    EXPECT_TRUE(log.has("[backend] last words\n"));
}

TEST(Launch, ChildInheritsOnlyNullInputAndItsTwoPipes) {
    QuietLog log;
    Sweeper sweeper;
    TempDir work;
    // A descriptor opened without close-on-exec, as a library might: it must not reach the child.
    std::FILE* leak = std::fopen((work / "leak").c_str(), "w");
    ASSERT_NE(leak, nullptr);
    // An ignored SIGPIPE in the shell must not become the child's.
    auto previous = std::signal(SIGPIPE, SIG_IGN);

    Command c = helper_command({"fds", "stdin", "pgid", "sigs", "env", "ORVESSA_ADDED", "env", "HOME", "env",
                                "ORVESSA_TWICE", "cwd"});
    c.working_directory = work.path();
    c.environment = {{"ORVESSA_ADDED", "added"}, {"HOME", "/replaced home"}, {"ORVESSA_TWICE", "first"},
                     {"ORVESSA_TWICE", "second"}};
    auto h = launch_and_watch(c, log.logger, "frontend");
    std::signal(SIGPIPE, previous);
    std::fclose(leak);
    ASSERT_TRUE(h.has_value()) << h.error();
    sweeper.add(h->pid);
    ASSERT_TRUE(wait_for_exit(*h->record, 30s));

    EXPECT_TRUE(log.has("[frontend] fds 0 1 2\n")) << log.text();
    EXPECT_TRUE(log.has("[frontend] stdin 0\n"));
    EXPECT_TRUE(log.has("[frontend] pgid self\n"));
    EXPECT_TRUE(log.has("[frontend] sigmask empty\n"));
    EXPECT_TRUE(log.has("[frontend] sigpipe default\n"));
    EXPECT_TRUE(log.has("[frontend] env ORVESSA_ADDED=added\n"));
    EXPECT_TRUE(log.has("[frontend] env HOME=/replaced home\n"));
    EXPECT_TRUE(log.has("[frontend] env ORVESSA_TWICE=second\n"));
    EXPECT_TRUE(log.has("[frontend] cwd " + fs::canonical(work.path()).string() + "\n"));
}

struct ExitCase {
    std::vector<std::string> actions;
    std::int32_t code;
};

TEST(Launch, ExitCodesAndSignalsAreRecordedAndTheChildIsReaped) {
    const std::vector<ExitCase> cases = {
        {{"exit", "0"}, 0},    {{"exit", "3"}, 3},     {{"exit", "255"}, 255},
        {{"crash", "11"}, 139}, {{"crash", "6"}, 134}, {{"crash", "15"}, 143},
    };
    QuietLog log;
    Sweeper sweeper;
    for (const auto& c : cases) {
        auto h = launch(sweeper, log.logger, c.actions);
        ASSERT_TRUE(wait_for_exit(*h.record, 30s)) << c.actions[0] << " " << c.actions[1];
        ExitStatus status = exit_status(*h.record);
        EXPECT_EQ(status.state, EXIT_STATE_CODE) << c.actions[1];
        EXPECT_EQ(status.code, c.code) << c.actions[1];
        // Reaped before the record changed: not even a zombie is left of it.
        EXPECT_FALSE(platform::process_entry_exists(h.pid)) << c.actions[1];
    }
}

TEST(Launch, WaitForExitHonoursItsTimeout) {
    QuietLog log;
    Sweeper sweeper;
    auto h = launch(sweeper, log.logger, {"forever"});
    auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_for_exit(*h.record, 0ms));
    EXPECT_FALSE(wait_for_exit(*h.record, 100ms));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_EQ(exit_status(*h.record).state, EXIT_STATE_RUNNING);

    kill_tree_if_running(*h.record, h.pid);
    ASSERT_TRUE(wait_for_exit(*h.record, 30s));
    EXPECT_TRUE(wait_for_exit(*h.record, 0ms));
    EXPECT_EQ(exit_status(*h.record).state, EXIT_STATE_CODE);
    EXPECT_EQ(exit_status(*h.record).code, 137);
}

// What a readiness wait sleeps on: a line from the program ends the wait at once, silence lasts the timeout.
TEST(Launch, AWaitForOutputEndsAtTheProgramsNextLineNotAtItsTimeout) {
    QuietLog log;
    Sweeper sweeper;
    auto tail = std::make_shared<OutputTail>();
    auto h = launch_and_watch(helper_command({"sleep", "200", "out", "listening", "forever"}), log.logger, "backend",
                              {}, WhenItEnds::LeaveItsTree, tail);
    ASSERT_TRUE(h.has_value()) << h.error();
    sweeper.add(h->pid);

    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(tail->wait_for_line(0, 120s), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 100s);
    EXPECT_EQ(tail->last_error_line(), "listening");
    // Nothing more is said: the wait lasts its timeout and counts the same lines.
    EXPECT_EQ(tail->wait_for_line(1, 50ms), 1u);

    kill_tree_if_running(*h->record, h->pid);
    ASSERT_TRUE(wait_for_exit(*h->record, 30s));
    // Once the program is gone the wait still lasts its timeout rather than spinning.
    before = std::chrono::steady_clock::now();
    EXPECT_EQ(tail->wait_for_line(1, 50ms), 1u);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);
}

TEST(Launch, ThePidStaysTakenWhileTheRecordSaysRunning) {
    QuietLog log;
    Sweeper sweeper;
    auto h = launch(sweeper, log.logger, {"forever"});
    {
        // As kill_tree_if_running does: the record's mutex held across the kill.
        std::lock_guard lock(h.record->mutex);
        kill_process_tree(h.pid);
        ASSERT_TRUE(wait_until([&] { return gone(h.pid); }));
        std::this_thread::sleep_for(200ms);
        // Ended, but not reaped: the entry (a zombie) keeps the pid from going to anyone else.
        EXPECT_TRUE(platform::process_entry_exists(h.pid));
        EXPECT_EQ(h.record->state, EXIT_STATE_RUNNING);
    }
    ASSERT_TRUE(wait_for_exit(*h.record, 30s));
    EXPECT_EQ(exit_status(*h.record).code, 137);
    EXPECT_FALSE(platform::process_entry_exists(h.pid));
}

TEST(Launch, ARecordThatSaysExitedNeverKillsItsOldPid) {
    // The pid of an exited process may already belong to another: a stale record must not end it.
    QuietLog log;
    Sweeper sweeper;
    auto bystander = launch(sweeper, log.logger, {"forever"});
    ExitRecord stale;
    stale.state = EXIT_STATE_CODE;
    kill_tree_if_running(stale, bystander.pid);
    EXPECT_FALSE(wait_for_exit(*bystander.record, 300ms));
    EXPECT_TRUE(runs_helper(bystander.pid));
}

struct TreeCase {
    const char* shape;
    std::vector<std::string> middle;  // actions of the second generation before it forks
    std::vector<std::string> last;    // actions of the third generation before it listens
};

TEST(KillProcessTree, EndsThreeGenerationsWhereverTheyMovedAndFreesThePort) {
    const std::vector<TreeCase> cases = {
        {"one group", {}, {}},
        {"grandchild in a session of its own", {}, {"setsid"}},
        {"middle in a session of its own", {"setsid"}, {}},
        // The middle one ends at once: its child is handed to init and found only by its process group.
        {"middle gone, grandchild orphaned in the group", {"orphan"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shape);
        TempDir dir;  // outlives the sweeper, which reads the pid list in it
        QuietLog log;
        Sweeper sweeper;
        const fs::path pids = dir / "pids";
        sweeper.add_file(pids);
        std::uint16_t port = free_port();

        // Every generation records itself and shrugs off SIGTERM; the youngest holds the port.
        std::vector<std::string> actions;
        auto add = [&](const std::vector<std::string>& more) { actions.insert(actions.end(), more.begin(), more.end()); };
        add({"pid-to", pids.string(), "ignore-term", "child"});
        add(c.middle);
        add({"pid-to", pids.string(), "ignore-term", "child"});
        add(c.last);
        add({"pid-to", pids.string(), "ignore-term", "listen", std::to_string(port), "forever"});

        auto h = launch(sweeper, log.logger, actions);
        ASSERT_TRUE(wait_until([&] { return read_pids(pids).size() == 3 && test::someone_listens(port); }));
        auto tree = read_pids(pids);

        kill_process_tree(h.pid);
        ASSERT_TRUE(wait_for_exit(*h.record, 30s));
        EXPECT_EQ(exit_status(*h.record).code, 137);
        for (auto pid : tree) EXPECT_TRUE(wait_until_gone(pid, std::chrono::seconds(10))) << pid;
        EXPECT_TRUE(wait_until([&] { return platform::port_is_free(port); }));
        EXPECT_FALSE(port_ready(port));
    }
}

TEST(KillProcessTree, IgnoresIdsThatNameNoSingleProcess) {
    // 0 and values above the largest signed pid would address whole groups or every process; the test
    // survives these calls only if they do nothing.
    for (std::uint32_t pid : {0u, 4294967295u, 2147483648u, 4294967294u}) kill_process_tree(pid);
    SUCCEED();
}

struct LaunchFailureCase {
    const char* what;
    std::function<Command(const TempDir&)> command;
    std::string error;
};

TEST(Launch, ProgramsThatCannotRunFailWithTheSystemsText) {
    const std::vector<LaunchFailureCase> cases = {
        {"missing file", [](const TempDir& d) { return Command{d / "no-such-program", {}, {}, {}}; },
         "No such file or directory"},
        {"not executable",
         [](const TempDir& d) {
             write_file(d / "plain", "#!/bin/sh\nexit 0\n");
             fs::permissions(d / "plain", fs::perms::owner_read | fs::perms::owner_write);
             return Command{d / "plain", {}, {}, {}};
         },
         "Permission denied"},
        {"a folder", [](const TempDir& d) { return Command{d.path(), {}, {}, {}}; }, "Permission denied"},
        {"bare name on no PATH folder",
         [](const TempDir&) { return Command{"orvessa-no-such-program-anywhere", {}, {}, {}}; },
         "No such file or directory"},
        {"missing working folder",
         [](const TempDir& d) { return Command{HELPER, {}, d / "missing", {}}; }, "No such file or directory"},
    };
    QuietLog log;
    for (const auto& c : cases) {
        TempDir dir;
        Command command = c.command(dir);
        auto launched = launch_and_watch(command, log.logger, "seed");
        ASSERT_FALSE(launched.has_value()) << c.what;
        EXPECT_EQ(launched.error(), c.error) << c.what;

        auto ran = run_to_completion(command, "seed", "Seeding the database", log.logger);
        ASSERT_FALSE(ran.has_value()) << c.what;
        EXPECT_EQ(ran.error(), "Seeding the database could not be launched (" + path_text(command.program) +
                                   "): " + c.error)
            << c.what;
    }
}

// What a child writes is the user's alone whatever the umask of the session that started the shell; a program
// that acts for the user elsewhere (the browser) keeps that umask.
TEST(Launch, ChildrenWritePrivateFilesWhateverTheUmaskUnlessToldOtherwise) {
    struct UmaskCase {
        bool private_files;
        const char* umask_seen;
        fs::perms file_mode;
    };
    QuietLog log;
    mode_t previous = umask(0);
    for (const UmaskCase& c : {UmaskCase{true, "0077", fs::perms::owner_read | fs::perms::owner_write},
                               UmaskCase{false, "0000", fs::perms::owner_read | fs::perms::owner_write |
                                                            fs::perms::group_read | fs::perms::group_write |
                                                            fs::perms::others_read | fs::perms::others_write}}) {
        TempDir dir;
        Command command{"sh", {"-c", "umask; : > \"$0\"", (dir / "written").string()}, {}, {}, c.private_files};
        auto printed = run_for_output(command, "backend", "Writing a file", log.logger);
        ASSERT_TRUE(printed.has_value()) << printed.error();
        EXPECT_EQ(*printed, std::string(c.umask_seen) + "\n");
        EXPECT_EQ(fs::status(dir / "written").permissions(), c.file_mode);
    }
    umask(previous);
}

// A bare name is looked up along PATH, and a file there that is not a program is an error: it is never handed
// to a shell to read as a script.
TEST(Launch, AFileOnPathThatIsNotAProgramIsNotRunByAShell) {
    QuietLog log;
    TempDir dir;
    write_file(dir / "orvessa-not-a-program", "touch ran\n");
    fs::permissions(dir / "orvessa-not-a-program", fs::perms::owner_all);
    auto old_path = platform::env_var("PATH");
    platform::set_env_var("PATH", dir.path().string() + ":/usr/bin:/bin");
    auto launched = launch_and_watch(Command{"orvessa-not-a-program", {}, dir.path(), {}}, log.logger, "seed");
    platform::set_env_var("PATH", old_path);
    ASSERT_FALSE(launched.has_value());
    EXPECT_EQ(launched.error(), "Exec format error");
    EXPECT_FALSE(fs::exists(dir / "ran"));
}

struct RunCase {
    Command command;
    std::optional<std::string> error;
};

TEST(RunToCompletion, SucceedsOnZeroAndNamesAnyOtherCode) {
    const std::vector<RunCase> cases = {
        {helper_command({"out", "seeded", "exit", "0"}), std::nullopt},
        {helper_command({"exit", "2"}), "Setting up the database exited with code 2."},
        {helper_command({"crash", "9"}), "Setting up the database exited with code 137."},
        // A bare name is found along the shell's PATH.
        {Command{"sh", {"-c", "exit 4"}, {}, {}}, "Setting up the database exited with code 4."},
    };
    QuietLog log;
    for (const auto& c : cases) {
        auto result = run_to_completion(c.command, "postgres", "Setting up the database", log.logger);
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *c.error);
        } else {
            EXPECT_TRUE(result.has_value()) << result.error();
        }
    }
    EXPECT_TRUE(log.has("[postgres] seeded\n"));
}

TEST(Ports, FreeBusyAndReady) {
    Sweeper sweeper;
    QuietLog log;
    std::uint16_t port = free_port();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(platform::port_is_free(port));
    EXPECT_FALSE(port_ready(port));

    auto h = launch(sweeper, log.logger, {"listen", std::to_string(port), "forever"});
    ASSERT_TRUE(wait_until([&] { return port_ready(port); }));
    EXPECT_FALSE(platform::port_is_free(port));

    kill_tree_if_running(*h.record, h.pid);
    ASSERT_TRUE(wait_for_exit(*h.record, 30s));
    // Connections of the ended server may linger in TIME_WAIT; a server can bind again all the same.
    EXPECT_TRUE(wait_until([&] { return platform::port_is_free(port); }));
}

TEST(Ports, AConnectionThatReachesItselfIsNotAServer) {
    std::uint16_t port = free_port();
    ASSERT_NE(port, 0);
    // Bound to the port it connects to, the socket meets itself: the connect succeeds with nobody listening.
    EXPECT_EQ(platform::probe_port(port, 1000ms, port), platform::PeerOwner::unknown);

    // The same probe from another local port does see a real server.
    Sweeper sweeper;
    QuietLog log;
    auto h = launch(sweeper, log.logger, {"listen", std::to_string(port), "forever"});
    ASSERT_TRUE(wait_until([&] { return port_ready(port); }));
    std::uint16_t other = free_port();
    EXPECT_EQ(platform::probe_port(port, 1000ms, other), platform::PeerOwner::this_user);
    kill_process_tree(h.pid);
    EXPECT_TRUE(wait_for_exit(*h.record, 30s));
}

}  // namespace
}  // namespace orvessa::test
