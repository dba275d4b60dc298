// The child service and the supervisor on Windows, with the helper program as the child: readiness by port, the
// pid files, restarts after a crash and their limit, and the tree ended at stop.
#include "../process/child_service_fixture.h"
#include "supervision/supervisor.h"

namespace orvessa::test {
namespace {

// The pid a child's pid file records: its first line (the second is the process's creation time).
std::string recorded_pid(const std::filesystem::path& file) {
    // The file is read in binary and a missing one gives an empty string, so a pid file that isn't
    // there shows up in the callers as a failed comparison, not as an error here.
    std::string text = read_file(file);
    return text.substr(0, text.find('\n'));
}

// What an access violation leaves as exit code (0xC0000005): the crash the helper reports by its code.
const std::string CRASH_CODE = "-1073741819";

// Whether the lines stand in the log in this order (other lines may come between).
bool in_order(const std::string& text, const std::vector<std::string>& lines) {
    // Each search starts where the previous match ended, so a line listed twice must also stand in
    // the log twice. An empty list counts as in order.
    std::size_t at = 0;
    for (const auto& line : lines) {
        at = text.find(line, at);
        if (at == std::string::npos) return false;
        at += line.size();
    }
    return true;
}

using WinChildService = ChildServiceFixture;

TEST_F(WinChildService, ReadyOnceAGrandchildAcceptsAndStopEndsTheWholeTree) {
    // The grandchild holds the port, as under a launcher.
    const std::uint16_t port = free_port();
    auto s = make("backend", port, {"pid-to", pids.string(), "child", "pid-to", pids.string(), "listen",
                                    std::to_string(port), "forever"});
    auto started = s->start();
    ASSERT_TRUE(started.has_value()) << started.error() << log.text();
    EXPECT_FALSE(platform::port_is_free(port));
    // Kept until the end of the test, where the same pid shows that the refused start launched no
    // new process.
    const std::uint32_t pid = current_pid(*s);
    EXPECT_EQ(recorded_pid(pid_file("backend")), std::to_string(pid));
    // Both pids must be on file before the stop; otherwise the loop below would check fewer
    // processes than were launched and could pass without looking at the grandchild.
    ASSERT_TRUE(wait_until([&] { return read_pids(pids).size() == 2; }));

    EXPECT_TRUE(s->stop().has_value());
    EXPECT_FALSE(fs::exists(pid_file("backend")));
    // The direct child must already have ended when stop returns, so its state is read once; the
    // pids from the file are given up to 30 seconds to go.
    EXPECT_NE(exit_status(*s->current_process()->record).state, EXIT_STATE_RUNNING);
    for (auto p : read_pids(pids)) EXPECT_TRUE(wait_until_gone(p, std::chrono::seconds(30))) << p;
    // A connection in TIME_WAIT can keep the port from being bound for about a minute after its
    // listener has gone, so this polls instead of checking once.
    EXPECT_TRUE(wait_until([&] { return platform::port_is_free(port); }, 60s));

    // Stopped is final: a second stop does nothing, a start launches nothing.
    EXPECT_TRUE(s->stop().has_value());
    auto again = s->start();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "backend was stopped before it was ready.");
    EXPECT_EQ(current_pid(*s), pid);
    EXPECT_EQ(notifier.count(), 0u);
}

TEST_F(WinChildService, AProgramThatEndsBeforeItsPortOpensFailsWithItsCodeAndKeepsItsPidFile) {
    // Exit codes are reported as signed 32-bit numbers: 0xC0000005 is 3221225477 unsigned, and
    // taking away 4294967296 gives -1073741819.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"3", "backend exited with code 3 before it was ready."},
        {CRASH_CODE, "backend exited with code " + CRASH_CODE + " before it was ready."},
    };
    for (const auto& [code, text] : cases) {
        // Both cases use the name "backend" and so share one pid file. The first leaves its file
        // behind, which makes the second also check that a launch replaces an older record.
        auto s = make("backend", free_port(), {"exit", code});
        auto started = s->start();
        ASSERT_FALSE(started.has_value()) << code;
        EXPECT_EQ(started.error(), text);
        const std::uint32_t pid = current_pid(*s);
        // Stopping a service whose program has already ended succeeds but leaves the pid file,
        // unlike the stop of a running tree in the test above.
        EXPECT_TRUE(s->stop().has_value());
        EXPECT_EQ(recorded_pid(pid_file("backend")), std::to_string(pid)) << code;
    }
    // A failure before readiness comes back through start's result alone; the notifier stays
    // silent.
    EXPECT_EQ(notifier.count(), 0u);
}

TEST_F(WinChildService, APortThatNeverOpensEndsTheTreeAfterTheReadyTimeout) {
    const std::uint16_t port = free_port();
    // Neither process is told to listen and both run on, so only the shortened timeout can end the
    // start.
    auto s = make("frontend", port, {"pid-to", pids.string(), "child", "pid-to", pids.string(), "forever"},
                  [](ChildServiceConfig& c) { c.ready_timeout = 1500ms; });
    auto started = s->start();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "frontend was not ready on port " + std::to_string(port) + " after 1500 ms.");
    current_pid(*s);
    ASSERT_TRUE(wait_until([&] { return read_pids(pids).size() == 2; }));
    // No stop is called in this test: the failed start itself has to end both processes and remove
    // the pid file.
    for (auto p : read_pids(pids)) EXPECT_TRUE(wait_until_gone(p, std::chrono::seconds(30))) << p;
    EXPECT_FALSE(fs::exists(pid_file("frontend")));
    EXPECT_EQ(notifier.count(), 0u);
}

// Each launch crashes right after its readiness probe was accepted: three restarts, then the application hears
// of it once; every launch replaced the pid file, and the last one stays for the next run to judge.
TEST_F(WinChildService, CrashesAfterReadinessAreRestartedUpToTheLimitThenNotified) {
    const std::uint16_t port = free_port();
    auto s = make("backend", port, {"pid-to", pids.string(), "listen", std::to_string(port), "wait-accept", "exit",
                                    CRASH_CODE});
    auto started = s->start();
    ASSERT_TRUE(started.has_value()) << started.error() << log.text();
    // start returns once the first launch is ready, while the crashes and restarts go on after it.
    // The log is complete enough to count only after the notification that follows the last crash.
    ASSERT_TRUE(notifier.wait_for(1)) << log.text();

    const std::string text = log.text();
    EXPECT_EQ(count_of(text, "[supervisor] backend exited (code " + CRASH_CODE + "); starting it again\n"), 3u)
        << text;
    EXPECT_EQ(count_of(text, "[supervisor] backend exited (code " + CRASH_CODE + "); not restarting it again\n"), 1u)
        << text;
    {
        std::lock_guard lock(notifier.mutex);
        ASSERT_EQ(notifier.calls.size(), 1u);
        EXPECT_EQ(notifier.calls[0].first, "backend");
        EXPECT_EQ(notifier.calls[0].second, std::optional<std::int32_t>(std::stoi(CRASH_CODE)));
    }
    const auto launched = read_pids(pids);
    // One first launch and three restarts make four pids, in launch order, so the last entry must
    // be the current process.
    ASSERT_EQ(launched.size(), 4u);
    const std::uint32_t last = current_pid(*s);
    EXPECT_EQ(launched.back(), last);
    EXPECT_EQ(recorded_pid(pid_file("backend")), std::to_string(last));
    // This stop finds the last launch already ended: it must neither remove the pid file nor
    // notify a second time.
    EXPECT_TRUE(s->stop().has_value());
    EXPECT_EQ(recorded_pid(pid_file("backend")), std::to_string(last));
    EXPECT_EQ(notifier.count(), 1u);
}

TEST_F(WinChildService, TheSupervisorStartsInOrderAndStopsInReverse) {
    const std::uint16_t backend_port = free_port();
    // Nothing is bound to the first port yet, so a second draw can return the same number; the
    // loop draws again until the two services have different ports.
    std::uint16_t frontend_port = free_port();
    while (frontend_port == backend_port) frontend_port = free_port();
    auto backend = make("backend", backend_port, {"pid-to", pids.string(), "listen", std::to_string(backend_port),
                                                  "forever"});
    auto frontend = make("frontend", frontend_port, {"pid-to", pids.string(), "child", "pid-to", pids.string(),
                                                     "listen", std::to_string(frontend_port), "forever"});
    // The order of this list is the start order, and stop_all goes through it backwards.
    Supervisor supervisor({backend, frontend}, log.logger);
    auto started = supervisor.start_all();
    ASSERT_TRUE(started.has_value()) << started.error() << log.text();
    EXPECT_EQ(recorded_pid(pid_file("backend")), std::to_string(current_pid(*backend)));
    EXPECT_EQ(recorded_pid(pid_file("frontend")), std::to_string(current_pid(*frontend)));

    supervisor.stop_all();
    // The log is read after the stop, so one pass covers both the starts and the reversed stops.
    EXPECT_TRUE(in_order(log.text(), {"[supervisor] starting backend\n", "[supervisor] starting frontend\n",
                                      "[supervisor] stopping frontend\n", "[supervisor] stopping backend\n"}))
        << log.text();
    EXPECT_FALSE(fs::exists(pid_file("backend")));
    EXPECT_FALSE(fs::exists(pid_file("frontend")));
    for (auto p : read_pids(pids)) EXPECT_TRUE(wait_until_gone(p, std::chrono::seconds(30))) << p;
    EXPECT_TRUE(wait_until([&] { return platform::port_is_free(backend_port) && platform::port_is_free(frontend_port); },
                           60s));
    // Processes ended by a requested stop don't count as crashes, so nothing is notified.
    EXPECT_EQ(notifier.count(), 0u);
}

TEST_F(WinChildService, ASecondServiceThatFailsStopsTheFirstAndItsTextComesBack) {
    const std::uint16_t backend_port = free_port();
    auto backend = make("backend", backend_port, {"pid-to", pids.string(), "listen", std::to_string(backend_port),
                                                  "forever"});
    auto frontend = make("frontend", free_port(), {"exit", "2"});
    Supervisor supervisor({backend, frontend}, log.logger);
    // The caller gets the failing service's own text unchanged; only the log line puts the
    // supervisor's prefix before it.
    auto started = supervisor.start_all();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "frontend exited with code 2 before it was ready.");
    // The service that failed is stopped too, and before the backend, although its program has
    // already ended.
    EXPECT_TRUE(in_order(log.text(), {"[supervisor] starting backend\n", "[supervisor] starting frontend\n",
                                      "[supervisor] frontend failed to start: frontend exited with code 2 before "
                                      "it was ready.\n",
                                      "[supervisor] stopping frontend\n", "[supervisor] stopping backend\n"}))
        << log.text();
    // Only the backend's file is checked, because a program that ended by itself keeps its pid
    // file.
    EXPECT_FALSE(fs::exists(pid_file("backend")));
    for (auto p : read_pids(pids)) EXPECT_TRUE(wait_until_gone(p, std::chrono::seconds(30))) << p;
    EXPECT_TRUE(wait_until([&] { return platform::port_is_free(backend_port); }, 60s));
}

}  // namespace
}  // namespace orvessa::test
