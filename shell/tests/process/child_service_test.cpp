// The child service against the helper program: readiness, the pid file, restarts, stop and its races.
#include <condition_variable>
#include <iostream>
#include <mutex>

#include "child_service_fixture.h"
#include "supervision/run.h"
#include "support.h"

namespace orvessa::test {
namespace {

// One child named "backend" on a port of its own.
class ChildServiceTest : public ChildServiceFixture {
protected:
    void SetUp() override {
        ChildServiceFixture::SetUp();
        port = free_port();
        ASSERT_NE(port, 0);
    }

    using ChildServiceFixture::make;
    std::shared_ptr<ChildService> make(std::vector<std::string> actions,
                                       const std::function<void(ChildServiceConfig&)>& adjust = {}) {
        return make("backend", port, std::move(actions), adjust);
    }

    std::optional<PidRecord> pid_record() { return read_pid_record(pid_file("backend")); }
    std::optional<std::uint32_t> recorded_pid() {
        auto record = pid_record();
        return record ? std::optional(record->pid) : std::nullopt;
    }
    bool pid_file_exists() { return fs::exists(pid_file("backend")); }

    std::uint16_t port = 0;
};

TEST_F(ChildServiceTest, ReadyWhenThePortAcceptsStopEndsTheTreeAndIsFinal) {
    // The grandchild holds the port, as under tsx or next dev.
    auto s = make({"env", "ORVESSA_GIVEN", "cwd", "pid-to", pids.string(), "child", "pid-to", pids.string(),
                   "listen", std::to_string(port), "forever"},
                  [](ChildServiceConfig& c) { c.environment = {{"ORVESSA_GIVEN", "yes"}}; });
    ASSERT_EQ(s->name(), "backend");
    auto started = s->start();
    ASSERT_TRUE(started.has_value()) << started.error();
    std::uint32_t pid = current_pid(*s);
    // The pid with the start of that very process, so that a later run can tell it from a reused pid.
    const auto start_time = platform::process_start_time(pid);
    ASSERT_TRUE(start_time.has_value());
    EXPECT_EQ(pid_record(), (PidRecord{pid, start_time}));
    EXPECT_TRUE(log.has("[backend] env ORVESSA_GIVEN=yes\n"));
    EXPECT_TRUE(log.has("[backend] cwd " + fs::canonical(dir.path()).string() + "\n"));
    ASSERT_TRUE(wait_until([&] { return read_pids(pids).size() == 2; }));

    EXPECT_TRUE(s->stop().has_value());
    EXPECT_FALSE(pid_file_exists());
    for (auto p : read_pids(pids)) EXPECT_TRUE(wait_until_gone(p, std::chrono::seconds(10))) << p;
    EXPECT_TRUE(wait_until([&] { return platform::port_is_free(port); }));

    // A second stop finds the process ended and does nothing; a start after stop launches nothing.
    EXPECT_TRUE(s->stop().has_value());
    auto again = s->start();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "backend was stopped before it was ready.");
    EXPECT_EQ(current_pid(*s), pid);
    EXPECT_EQ(read_pids(pids).size(), 2u);
    EXPECT_EQ(notifier.count(), 0u);
}

struct EarlyExitCase {
    std::vector<std::string> actions;
    std::string text;
};

TEST_F(ChildServiceTest, AProgramThatEndsBeforeItsPortOpensFailsTheStartWithItsCode) {
    const std::vector<EarlyExitCase> cases = {
        {{"exit", "3"}, "backend exited with code 3 before it was ready."},
        {{"exit", "0"}, "backend exited with code 0 before it was ready."},
        {{"crash", "11"}, "backend exited with code 139 before it was ready."},
    };
    for (const auto& c : cases) {
        auto s = make(c.actions);
        auto before = std::chrono::steady_clock::now();
        auto started = s->start();
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
        std::cout << "[ figures  ] " << c.actions[0] << " " << c.actions[1] << ": start failed after "
                  << took.count() << " ms (probe interval 250 ms)\n";
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error(), c.text);
        // The process was not running any more when the service was stopped: its pid file stays.
        std::uint32_t pid = current_pid(*s);
        EXPECT_TRUE(s->stop().has_value());
        EXPECT_EQ(recorded_pid(), pid);
    }
    EXPECT_EQ(notifier.count(), 0u);
    EXPECT_EQ(count_of(log.text(), "[supervisor]"), 0u);
}

TEST_F(ChildServiceTest, AProgramThatCannotBeLaunchedFailsWithTheSystemsText) {
    auto s = make({}, [&](ChildServiceConfig& c) { c.program = dir / "missing" / "node"; });
    auto started = s->start();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "backend could not be launched: No such file or directory");
    EXPECT_FALSE(pid_file_exists());
    EXPECT_FALSE(s->current_process().has_value());
    EXPECT_TRUE(s->stop().has_value());
}

TEST_F(ChildServiceTest, APortThatNeverOpensEndsTheTreeAfterTheReadyTimeout) {
    auto s = make({"pid-to", pids.string(), "ignore-term", "child", "pid-to", pids.string(), "forever"},
                  [](ChildServiceConfig& c) {
                      c.ready_timeout = 1500ms;
                      c.stop_wait = 5s;
                  });
    auto started = s->start();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "backend was not ready on port " + std::to_string(port) + " after 1500 ms.");
    current_pid(*s);
    for (auto p : read_pids(pids)) EXPECT_TRUE(wait_until_gone(p, std::chrono::seconds(10))) << p;
    EXPECT_FALSE(pid_file_exists());
    EXPECT_EQ(notifier.count(), 0u);
}

// A restarted child that never opens its port: the restart fails like any other, and the application hears of it.
TEST_F(ChildServiceTest, ARestartThatIsNeverReadyIsLoggedAndNotified) {
    // Like a DESKTOP_NODE wrapper that serves on its first start and hangs on the second.
    const fs::path program = dir / "node";
    const fs::path marker = dir / "started-once";
    write_file(program, "#!/bin/sh\nif [ -e '" + marker.string() + "' ]; then exec '" + HELPER.string() +
                            "' pid-to '" + pids.string() + "' forever; fi\n: > '" + marker.string() + "'\nexec '" +
                            HELPER.string() + "' pid-to '" + pids.string() + "' listen " + std::to_string(port) +
                            " wait-accept sleep 300 exit 5\n");
    fs::permissions(program, fs::perms::owner_all);
    auto s = make({}, [&](ChildServiceConfig& c) {
        c.program = program;
        c.ready_timeout = 1500ms;
    });
    ASSERT_TRUE(s->start().has_value()) << log.text();
    ASSERT_TRUE(notifier.wait_for(1)) << log.text();

    const std::string text = log.text();
    EXPECT_EQ(count_of(text, "[supervisor] backend exited (code 5); starting it again\n"), 1u) << text;
    EXPECT_EQ(count_of(text, "[supervisor] backend could not be restarted: backend was not ready on port " +
                                 std::to_string(port) + " after 1500 ms.\n"),
              1u)
        << text;
    {
        std::lock_guard lock(notifier.mutex);
        ASSERT_EQ(notifier.calls.size(), 1u);
        EXPECT_EQ(notifier.calls[0].first, "backend");
        EXPECT_EQ(notifier.calls[0].second, std::optional<std::int32_t>(5));
    }
    auto launched = read_pids(pids);
    ASSERT_EQ(launched.size(), 2u);
    EXPECT_TRUE(wait_until_gone(launched[1], std::chrono::seconds(30)));
}

// Under a launcher (tsx, next dev) the port belongs to a child of the launched process. When the launcher dies,
// its child must not live on holding the port: the restart would probe it as ready and stop would miss it.
TEST_F(ChildServiceTest, WhatAnEndedChildStartedIsEndedBeforeItsRestart) {
    auto s = make({"pid-to", pids.string(), "child", "pid-to", pids.string(), "listen", std::to_string(port),
                   "forever"});
    ASSERT_TRUE(s->start().has_value()) << log.text();
    ASSERT_TRUE(wait_until([&] { return read_pids(pids).size() == 2; }));
    const auto first = read_pids(pids);
    ASSERT_TRUE(run_to_completion(Command{"kill", {"-KILL", std::to_string(first[0])}, {}, {}}, "test", "kill",
                                  log.logger)
                    .has_value());

    // The restart runs a new launcher whose own child holds the port again.
    ASSERT_TRUE(wait_until([&] { return read_pids(pids).size() == 4; }, 60s)) << log.text();
    EXPECT_TRUE(gone(first[1])) << "the orphan of the ended launcher still runs";
    EXPECT_EQ(count_of(log.text(), "[supervisor] backend exited (code 137); starting it again\n"), 1u) << log.text();
    const auto second = read_pids(pids);
    EXPECT_TRUE(wait_until([&] { return test::someone_listens(port); }));

    // Stop ends the new tree, and nothing of either launch is left.
    EXPECT_TRUE(s->stop().has_value());
    for (auto p : second) EXPECT_TRUE(wait_until_gone(p, std::chrono::seconds(10))) << p;
    EXPECT_TRUE(wait_until([&] { return platform::port_is_free(port); }));
    EXPECT_EQ(notifier.count(), 0u);
}

TEST_F(ChildServiceTest, FourCrashesAfterReadinessGiveThreeRestartsThenTheNotifier) {
    auto s = make({"pid-to", pids.string(), "listen", std::to_string(port), "wait-accept", "sleep", "50", "exit",
                   "7"});
    auto started = s->start();
    ASSERT_TRUE(started.has_value()) << started.error();
    ASSERT_TRUE(notifier.wait_for(1)) << log.text();
    std::this_thread::sleep_for(1s);  // room for a wrong extra restart or call to show up

    const std::string text = log.text();
    EXPECT_EQ(count_of(text, "[supervisor] backend exited (code 7); starting it again\n"), 3u) << text;
    EXPECT_EQ(count_of(text, "[supervisor] backend exited (code 7); not restarting it again\n"), 1u) << text;
    EXPECT_EQ(count_of(text, "[supervisor]"), 4u) << text;
    {
        std::lock_guard lock(notifier.mutex);
        ASSERT_EQ(notifier.calls.size(), 1u);
        EXPECT_EQ(notifier.calls[0].first, "backend");
        EXPECT_EQ(notifier.calls[0].second, std::optional<std::int32_t>(7));
    }
    auto launched = read_pids(pids);
    EXPECT_EQ(launched.size(), 4u);

    // Stopping a child that already crashed leaves its pid file behind for the next run to judge.
    std::uint32_t last = current_pid(*s);
    EXPECT_EQ(launched.back(), last);
    EXPECT_TRUE(s->stop().has_value());
    EXPECT_EQ(recorded_pid(), last);
    EXPECT_EQ(notifier.count(), 1u);
}

TEST_F(ChildServiceTest, CrashesFurtherApartThanTheWindowRestartEveryTime) {
    // One restart per 800 ms window; the child lives 1.3 s after each start, so every crash finds the window
    // empty again.
    auto s = make({"pid-to", pids.string(), "listen", std::to_string(port), "wait-accept", "sleep", "1300", "crash",
                   "6"},
                  [](ChildServiceConfig& c) {
                      c.restart_limit = 1;
                      c.restart_window = 800ms;
                  });
    ASSERT_TRUE(s->start().has_value());
    EXPECT_TRUE(wait_until(
        [&] { return count_of(log.text(), "backend exited (code 134); starting it again") >= 4; }, 60s))
        << log.text();
    s->stop();
    EXPECT_EQ(count_of(log.text(), "not restarting it again"), 0u) << log.text();
    EXPECT_EQ(notifier.count(), 0u);
}

TEST_F(ChildServiceTest, CrashesInsideTheWindowUseUpTheRestarts) {
    // The same child with a window that covers all its crashes: one restart, then the notifier.
    auto s = make({"pid-to", pids.string(), "listen", std::to_string(port), "wait-accept", "sleep", "300", "crash",
                   "6"},
                  [](ChildServiceConfig& c) {
                      c.restart_limit = 1;
                      c.restart_window = 60s;
                  });
    ASSERT_TRUE(s->start().has_value());
    ASSERT_TRUE(notifier.wait_for(1)) << log.text();
    EXPECT_EQ(count_of(log.text(), "backend exited (code 134); starting it again"), 1u) << log.text();
    EXPECT_EQ(count_of(log.text(), "backend exited (code 134); not restarting it again"), 1u) << log.text();
}

TEST_F(ChildServiceTest, ARestartThatCannotLaunchIsLoggedAndNotified) {
    // The program disappears while its first process runs, so the restart cannot launch it.
    const fs::path program = dir / "node";
    fs::copy_file(HELPER, program);
    auto s = make({"pid-to", pids.string(), "listen", std::to_string(port), "wait-accept", "sleep", "300", "exit",
                   "9"},
                  [&](ChildServiceConfig& c) { c.program = program; });
    ASSERT_TRUE(s->start().has_value());
    fs::remove(program);
    ASSERT_TRUE(notifier.wait_for(1)) << log.text();
    const std::string text = log.text();
    EXPECT_EQ(count_of(text, "[supervisor] backend exited (code 9); starting it again\n"), 1u) << text;
    EXPECT_EQ(count_of(text, "[supervisor] backend could not be restarted: backend could not be launched: No such "
                             "file or directory\n"),
              1u)
        << text;
    std::lock_guard lock(notifier.mutex);
    ASSERT_EQ(notifier.calls.size(), 1u);
    EXPECT_EQ(notifier.calls[0].second, std::optional<std::int32_t>(9));
}

TEST_F(ChildServiceTest, StopRacingStartNeverLeavesAProcessRunning) {
    for (int delay_ms : {0, 1, 5, 20, 60, 150, 300, 600}) {
        SCOPED_TRACE(delay_ms);
        auto s = make({"pid-to", pids.string(), "child", "pid-to", pids.string(), "listen", std::to_string(port),
                       "forever"});
        Status started;
        std::thread starter([&] { started = s->start(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        EXPECT_TRUE(s->stop().has_value());
        starter.join();

        if (!started) {
            EXPECT_TRUE(started.error() == "backend was stopped before it was ready." ||
                        started.error() == "backend exited with code 137 before it was ready.")
                << started.error();
        }
        // stop() returns only after the direct child has ended and been reaped.
        if (auto p = s->current_process()) {
            sweeper.add(p->pid);
            EXPECT_NE(exit_status(*p->record).state, EXIT_STATE_RUNNING);
            EXPECT_TRUE(gone(p->pid));
        }
        for (auto p : read_pids(pids)) EXPECT_TRUE(wait_until_gone(p, std::chrono::seconds(10))) << p;
        EXPECT_TRUE(wait_until([&] { return platform::port_is_free(port); }));
    }
    EXPECT_EQ(notifier.count(), 0u);
    EXPECT_EQ(count_of(log.text(), "starting it again"), 0u);
}

TEST_F(ChildServiceTest, ADroppedServiceIsNeverRestarted) {
    auto s = make({"pid-to", pids.string(), "listen", std::to_string(port), "wait-accept", "sleep", "500", "exit",
                   "4"});
    ASSERT_TRUE(s->start().has_value());
    std::uint32_t pid = current_pid(*s);
    services.clear();
    s.reset();
    EXPECT_TRUE(wait_until_gone(pid, std::chrono::seconds(30)));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(read_pids(pids).size(), 1u);
    EXPECT_EQ(count_of(log.text(), "starting it again"), 0u);
    EXPECT_EQ(notifier.count(), 0u);
}

// An update closes the launches: a child that ends afterwards is reported, not started again from the new files,
// and a start that comes after the update launches nothing.
TEST_F(ChildServiceTest, AfterAnUpdateAnEndedChildGoesToTheNotifierAndNothingIsLaunched) {
    auto closed = std::make_shared<std::atomic<bool>>(false);
    auto s = make({"pid-to", pids.string(), "listen", std::to_string(port), "forever"},
                  [&](ChildServiceConfig& c) { c.launches_closed = closed; });
    ASSERT_TRUE(s->start().has_value()) << log.text();
    std::uint32_t pid = current_pid(*s);
    closed->store(true);
    kill_process_tree(pid);
    ASSERT_TRUE(notifier.wait_for(1)) << log.text();
    {
        std::lock_guard lock(notifier.mutex);
        EXPECT_EQ(notifier.calls[0].first, "backend");
        EXPECT_EQ(notifier.calls[0].second, std::optional<std::int32_t>(137));
    }
    EXPECT_EQ(count_of(log.text(), "[supervisor] backend exited (code 137); not restarting it from an updated "
                                   "installation\n"),
              1u)
        << log.text();
    EXPECT_EQ(count_of(log.text(), "starting it again"), 0u) << log.text();

    auto again = s->start();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "backend was not started: Varnholt Orvessa has been updated since it started.");
    EXPECT_EQ(read_pids(pids), std::vector<std::uint32_t>{pid});
    EXPECT_EQ(notifier.count(), 1u);
}

}  // namespace
}  // namespace orvessa::test
