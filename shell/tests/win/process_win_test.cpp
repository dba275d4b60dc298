// Launching, watching and ending real Windows processes: the helper program built with the same toolchain, the
// system's taskkill, and the leftover checks by image path.
#include <windows.h>
#include <io.h>

#include <cstdio>

#include "../process/support.h"
#include "platform/env.h"
#include "supervision/run.h"

namespace orvessa::test {
namespace {

// What a terminated process (TerminateProcess, taskkill /F) is recorded with.
constexpr std::int32_t TERMINATED = 1;

TEST(WinLaunch, BothStreamsReachTheLogLineByLineEvenWhenNotUtf8) {
    QuietLog log;
    Sweeper sweeper;
    auto h = launch(sweeper, log.logger,
                    {"out", "hello", "err", "only on stderr", "invalid", "spam", "2000", "partial", "last words"});
    ASSERT_TRUE(wait_for_exit(*h.record, 60s));
    EXPECT_EQ(exit_status(*h.record).state, EXIT_STATE_CODE);
    EXPECT_TRUE(log.has("[backend] hello\n"));
    EXPECT_TRUE(log.has("[backend] only on stderr\n"));
    // The expected text holds two U+FFFD replacement characters, EF BF BD each in UTF-8: output
    // that is not valid text is logged with marks in place of the bad bytes, and the rest of the
    // line survives.
    EXPECT_TRUE(log.has("[backend] bad \xEF\xBF\xBD\xEF\xBF\xBD here\n"));
    EXPECT_TRUE(log.has("[backend] line 1999\n"));
    EXPECT_TRUE(log.has("[backend] last words\n"));
}

TEST(WinLaunch, ExitCodesAreRecordedAndTheHandleIsReleased) {
    // Windows keeps an exit code as an unsigned 32-bit number, while the record gives a signed
    // one. The system sees -1 as 4294967295 and -1073741819 as 3221225477, and both must come back
    // negative.
    const std::vector<std::pair<std::string, std::int32_t>> cases = {
        {"0", 0}, {"3", 3}, {"255", 255}, {"-1", -1}, {"-1073741819", -1073741819}};
    QuietLog log;
    Sweeper sweeper;
    for (const auto& [code, expected] : cases) {
        auto h = launch(sweeper, log.logger, {"exit", code});
        ASSERT_TRUE(wait_for_exit(*h.record, 60s)) << code;
        ExitStatus status = exit_status(*h.record);
        EXPECT_EQ(status.state, EXIT_STATE_CODE) << code;
        EXPECT_EQ(status.code, expected) << code;
        // The record is stored only after the process handle was read and closed: nothing keeps the id.
        EXPECT_TRUE(wait_until([&] { return !platform::process_entry_exists(h.pid); })) << code;
    }
}

TEST(WinLaunch, ChildGetsNullInputItsEnvironmentAndFolderAndNoInheritableHandleOfTheShell) {
    QuietLog log;
    Sweeper sweeper;
    TempDir work;
    // A file opened the C runtime's default way is inheritable, as a library's might be: it must not reach the
    // child, which sees the same handle value if it was inherited.
    std::FILE* leak = std::fopen((work / "leak.txt").string().c_str(), "w");
    ASSERT_NE(leak, nullptr);
    // The child is asked about the system handle behind the stream, because a C runtime descriptor
    // number means something only inside this process.
    std::string leaked = std::to_string(static_cast<unsigned long long>(_get_osfhandle(_fileno(leak))));

    Command c = helper_command({"handle", leaked, "leak.txt", "stdin", "env", "ORVESSA_ADDED", "env", "ORVESSA_CASE",
                                "env", "ORVESSA_TWICE", "cwd"});
    c.working_directory = work.path();
    // Two clashes are built in: a name that differs from an inherited one only in letter case, and
    // a name given twice.
    c.environment = {{"ORVESSA_ADDED", "added"}, {"orvessa_case", "lower"}, {"ORVESSA_TWICE", "first"},
                     {"ORVESSA_TWICE", "second"}};
    // Set before the launch, since the child's environment is put together then. Without it the
    // lower-case entry above would have nothing to replace.
    ScopedEnv inherited("ORVESSA_CASE", "upper");
    auto h = launch_and_watch(c, log.logger, "frontend");
    // The file must stay open across the launch, or the handle would be closed in the child for
    // the wrong reason. It is closed before the ASSERT, whose early return would otherwise leave
    // it open.
    std::fclose(leak);
    ASSERT_TRUE(h.has_value()) << h.error();
    sweeper.add(h->pid);
    ASSERT_TRUE(wait_for_exit(*h->record, 60s));

    EXPECT_TRUE(log.has("[frontend] handle " + leaked + " closed\n")) << log.text();
    EXPECT_TRUE(log.has("[frontend] stdin 0\n"));
    EXPECT_TRUE(log.has("[frontend] env ORVESSA_ADDED=added\n"));
    // Windows names compare without case: the caller's variable replaces the inherited one.
    EXPECT_TRUE(log.has("[frontend] env ORVESSA_CASE=lower\n"));
    // Of two entries with the same name, the later one wins.
    EXPECT_TRUE(log.has("[frontend] env ORVESSA_TWICE=second\n"));
    EXPECT_TRUE(log.has("[frontend] cwd ")) << log.text();
    // Only the folder's last name is looked for, so another spelling of the path above it, such as
    // a short 8.3 form, does not fail the test.
    EXPECT_NE(log.text().find(work.path().filename().string()), std::string::npos);
}

// A pipe reports its end only when the last handle to its write side is closed. A sibling that had
// inherited that handle would keep the reader blocked for as long as it runs.
TEST(WinLaunch, OneChildsPipesNeverReachAnother) {
    // The short one's output must end when it does, although a long-lived sibling started while it ran.
    QuietLog log;
    Sweeper sweeper;
    // Spawned directly rather than through the launch helper, so that the test itself holds the
    // read end of the pipe. The sleep keeps this child alive while the sibling is started.
    platform::SpawnRequest request{HELPER, {"out", "short", "sleep", "500", "exit", "0"}, {}, {}};
    auto short_lived = platform::spawn_hidden(request);
    ASSERT_TRUE(short_lived.has_value()) << short_lived.error();
    auto short_record = std::make_shared<ExitRecord>();
    // The spawn call is given no record, so the watcher is attached by hand; the wait on
    // short_record below depends on it.
    watch_exit(short_lived->pid, short_record);
    auto sibling = launch(sweeper, log.logger, {"forever"});

    // Shared ownership, because the reader thread is detached: if the wait below times out, the
    // test returns while the thread may still be blocked in a read and later touch both objects.
    auto reader = std::make_shared<std::atomic<bool>>(false);
    auto text = std::make_shared<std::string>();
    std::thread([reader, text, pipe = platform::ReadPipe(std::move(short_lived->stdout_read))]() mutable {
        char buffer[256];
        // A positive count is data; zero or a negative count ends the loop, and only then is the
        // flag set.
        for (long n; (n = pipe.read(buffer, sizeof buffer)) > 0;) text->append(buffer, static_cast<std::size_t>(n));
        reader->store(true);
    }).detach();
    EXPECT_TRUE(wait_until([&] { return reader->load(); }, 60s)) << "the pipe stayed open with the sibling";
    EXPECT_TRUE(wait_for_exit(*short_record, 60s));
    // The sibling must still be alive here, otherwise its own exit could have been what closed the
    // pipe.
    EXPECT_EQ(exit_status(*sibling.record).state, EXIT_STATE_RUNNING);
    kill_tree_if_running(*sibling.record, sibling.pid);
    EXPECT_TRUE(wait_for_exit(*sibling.record, 60s));
}

TEST(WinLaunch, WaitForExitHonoursItsTimeoutAndAStaleRecordKillsNothing) {
    QuietLog log;
    Sweeper sweeper;
    auto h = launch(sweeper, log.logger, {"forever"});
    // A zero timeout only asks for the present state, and the longer wait after it must also give
    // up while the child runs on.
    EXPECT_FALSE(wait_for_exit(*h.record, 0ms));
    EXPECT_FALSE(wait_for_exit(*h.record, 100ms));

    // This record says the process has already ended, although the id passed with it belongs to a
    // live one. The kill must go by the record, because an id may have been handed to another
    // process since.
    ExitRecord stale;
    stale.state = EXIT_STATE_CODE;
    kill_tree_if_running(stale, h.pid);
    // The short wait gives a wrongly sent kill time to show before the process is declared
    // untouched.
    EXPECT_FALSE(wait_for_exit(*h.record, 300ms));
    EXPECT_TRUE(runs_helper(h.pid));

    kill_tree_if_running(*h.record, h.pid);
    ASSERT_TRUE(wait_for_exit(*h.record, 60s));
    // The end stays recorded, so asking again answers at once.
    EXPECT_TRUE(wait_for_exit(*h.record, 0ms));
    EXPECT_EQ(exit_status(*h.record).code, TERMINATED);
}

TEST(WinKillProcessTree, TaskkillEndsThreeGenerationsAndFreesThePort) {
    TempDir dir;
    QuietLog log;
    Sweeper sweeper;
    const fs::path pids = dir / "pids";
    // Registered before the launch, because the ids of the descendants are known only through this
    // file.
    sweeper.add_file(pids);
    std::uint16_t port = free_port();
    // Each pid-to adds one id to the file and each child step starts one more process: two child
    // steps make three processes, the last of which holds the port.
    auto h = launch(sweeper, log.logger,
                    {"pid-to", pids.string(), "child", "pid-to", pids.string(), "child", "pid-to", pids.string(),
                     "listen", std::to_string(port), "forever"});
    // Both conditions are needed. Without the port check, the port could be found free at the end
    // simply because it had never been bound.
    ASSERT_TRUE(wait_until([&] { return read_pids(pids).size() == 3 && port_ready(port); }, 60s));
    auto tree = read_pids(pids);
    for (auto pid : tree) EXPECT_TRUE(runs_helper(pid)) << pid;

    // Only the root's id is passed; the ids read beforehand show whether the descendants went with
    // it.
    kill_process_tree(h.pid);
    ASSERT_TRUE(wait_for_exit(*h.record, 60s));
    EXPECT_EQ(exit_status(*h.record).state, EXIT_STATE_CODE);
    EXPECT_EQ(exit_status(*h.record).code, TERMINATED);
    for (auto pid : tree) EXPECT_TRUE(wait_until_gone(pid, std::chrono::seconds(30))) << pid;
    EXPECT_TRUE(wait_until([&] { return platform::port_is_free(port); }, 60s));
}

// The id that Wine gives the next thread or process: a thread started and ended at once takes one and frees it.
DWORD take_and_free_an_id() {
    DWORD id = 0;
    HANDLE thread = ::CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, &id);
    if (thread == nullptr) return 0;
    ::WaitForSingleObject(thread, INFINITE);
    ::CloseHandle(thread);
    return id;
}

// Moves Wine's list of free ids along until `id` is the one it gives next. Wine hands out the oldest freed id
// once enough are free, and an id taken by a thread that ends goes back to the list's end: seen twice, the number
// of ids between the two sightings is the list's length.
bool make_next_id(DWORD id) {
    std::optional<int> first;
    for (int i = 0; i < 200000; ++i) {
        if (take_and_free_an_id() != id) continue;
        if (!first) {
            first = i;
            continue;
        }
        for (int k = 1; k < i - *first; ++k) take_and_free_an_id();
        return true;
    }
    return false;
}

// A parent id outlives its process, and Wine gives a freed id to a new process later. Ending the tree of that
// new process must leave the orphan of the earlier one alone.
TEST(WinKillProcessTree, AnOrphanWhoseParentsIdWasGivenAgainIsNotPartOfTheNewTree) {
    TempDir dir;
    Sweeper sweeper;
    const fs::path pids = dir / "pids";
    sweeper.add_file(pids);
    // Another test's process may take the id first: then the round is made again.
    for (int round = 0; round < 10; ++round) {
        auto parent = platform::spawn_hidden({HELPER, {"orphan", "pid-to", pids.string(), "forever"}});
        ASSERT_TRUE(parent) << parent.error();
        ASSERT_TRUE(platform::wait_for_child_end(parent->pid));
        ASSERT_TRUE(platform::reap_child(parent->pid));
        ASSERT_TRUE(wait_until([&] { return read_pids(pids).size() == std::size_t(round) + 1; }, 60s));
        const std::uint32_t orphan = read_pids(pids).back();
        ASSERT_TRUE(make_next_id(parent->pid)) << "Wine never gave the parent's id again";

        QuietLog log;
        auto next = launch(sweeper, log.logger, {"forever"});
        kill_tree_if_running(*next.record, next.pid);
        ASSERT_TRUE(wait_for_exit(*next.record, 60s));
        if (next.pid != parent->pid) continue;
        EXPECT_EQ(exit_status(*next.record).code, TERMINATED);
        // Its end, had it been part of the tree, was asked for before the new process's own.
        EXPECT_FALSE(wait_until_gone(orphan, std::chrono::seconds(2)))
            << "the orphan of an earlier process with the same id was ended";
        EXPECT_TRUE(runs_helper(orphan));
        return;
    }
    FAIL() << "in 10 rounds no launch was given the id its predecessor had freed, so the case could not be made";
}

TEST(WinKillProcessTree, FindsTaskkillWithOrWithoutSystemRoot) {
    TempDir empty;
    // The first round runs with the variable unset, the second with it naming an empty folder that
    // holds no taskkill. The kill has to work in both, so the lookup cannot depend on this
    // variable being right.
    for (std::optional<std::string> root : {std::optional<std::string>(), std::optional<std::string>(empty.path().string())}) {
        QuietLog log;
        Sweeper sweeper;
        ScopedEnv system_root("SystemRoot", root);
        auto h = launch(sweeper, log.logger, {"forever"});
        kill_process_tree(h.pid);
        EXPECT_TRUE(wait_for_exit(*h.record, 60s)) << (root ? *root : "unset");
    }
}

TEST(WinLaunch, ProgramsThatCannotRunFailWithTheSystemsText) {
    // The wording is the system's own (Wine words it differently from Windows): the same cause gives the same
    // text, another cause another, and the runner frames it.
    QuietLog log;
    TempDir dir;
    auto missing = launch_and_watch(Command{dir / "no-such-program.exe", {}, {}, {}}, log.logger, "seed");
    auto not_on_path = launch_and_watch(Command{"orvessa-no-such-program-anywhere", {}, {}, {}}, log.logger, "seed");
    // The program exists this time and only the working folder is missing, which makes it a
    // different cause from the two launches above.
    auto no_folder = launch_and_watch(Command{HELPER, {}, dir / "missing", {}}, log.logger, "seed");
    ASSERT_FALSE(missing.has_value());
    ASSERT_FALSE(not_on_path.has_value());
    ASSERT_FALSE(no_folder.has_value());
    EXPECT_FALSE(missing.error().empty());
    EXPECT_EQ(not_on_path.error(), missing.error());
    EXPECT_NE(no_folder.error(), missing.error());

    // The same missing path as in the first launch, so the system's text inside the framed message
    // can be compared with that error.
    Command command{dir / "no-such-program.exe", {}, {}, {}};
    auto ran = run_to_completion(command, "seed", "Seeding the database", log.logger);
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error(), "Seeding the database could not be launched (" + path_text(command.program) +
                               "): " + missing.error());
    // This program does start, so the message reports its exit code instead of a launch failure.
    // It is built from the title; the log label "postgres" does not appear in it.
    auto failed = run_to_completion(helper_command({"exit", "2"}), "postgres", "Setting up the database", log.logger);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Setting up the database exited with code 2.");
}

TEST(WinLeftovers, ALeftoverIsRecognisedByItsImagePathInAnyLetterCase) {
    QuietLog log;
    Sweeper sweeper;
    auto h = launch(sweeper, log.logger, {"forever"});
    auto probe = probe_process(h.pid);
    // The probe returns one of several alternatives; the pointer is null unless it could name the
    // process's image.
    auto* image = std::get_if<ProbeImage>(&probe);
    ASSERT_NE(image, nullptr);
    EXPECT_TRUE(image->path.ends_with("orvessa_test_child_win.exe")) << image->path;
    EXPECT_TRUE(same_executable(image->path, HELPER));
    std::string upper = path_text(fs::absolute(HELPER));
    // The cast to unsigned char is required: toupper is undefined for a negative char, which a
    // non-ASCII byte in the path can be.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(same_executable(upper, image->path)) << upper;

    // Another program's name, and an end that is not ours: left alone, pid file removed.
    TempDir run;
    write_file(run / "backend.pid", std::to_string(h.pid));
    end_leftover_child("backend", free_port(), run.path(), run / "node.exe", log.logger);
    EXPECT_FALSE(fs::exists(run / "backend.pid"));
    EXPECT_FALSE(wait_for_exit(*h.record, 300ms));

    // Ours: ended through the tree kill, pid file removed.
    write_file(run / "backend.pid", "+" + std::to_string(h.pid) + "\r\n");
    // The record just written has a plus sign and a Windows line end and still counts as a plain
    // id. It carries no creation time, so the image path alone decides.
    end_leftover_child("backend", free_port(), run.path(), HELPER, log.logger);
    EXPECT_TRUE(wait_for_exit(*h.record, 60s));
    EXPECT_FALSE(fs::exists(run / "backend.pid"));
    EXPECT_TRUE(log.has("ending the backend an earlier run left running (pid " + std::to_string(h.pid) + ")"));
    EXPECT_TRUE(wait_until([&] { return gone(h.pid); }));
}

// The creation time tells a reused pid from ours: a record with another start is left running, the right one ends.
TEST(WinLeftovers, APidWhoseCreationTimeDiffersIsLeftRunning) {
    QuietLog log;
    Sweeper sweeper;
    auto h = launch(sweeper, log.logger, {"forever"});
    auto start = platform::process_start_time(h.pid);
    ASSERT_TRUE(start.has_value());
    // Asked twice, a process must report the same start, or a stored value could never be matched
    // later.
    EXPECT_EQ(platform::process_start_time(h.pid), start);

    TempDir run;
    // Id and image path both match here, so the start time alone decides. It is off by a single
    // unit, which shows that the comparison is exact.
    write_file(run / "backend.pid", pid_record_text({h.pid, *start + 1}));
    end_leftover_child("backend", free_port(), run.path(), HELPER, log.logger);
    EXPECT_FALSE(fs::exists(run / "backend.pid"));
    EXPECT_FALSE(wait_for_exit(*h.record, 300ms));
    EXPECT_TRUE(runs_helper(h.pid));

    write_file(run / "backend.pid", pid_record_text({h.pid, *start}));
    end_leftover_child("backend", free_port(), run.path(), HELPER, log.logger);
    EXPECT_TRUE(wait_for_exit(*h.record, 60s));
    EXPECT_FALSE(fs::exists(run / "backend.pid"));
}

TEST(WinLeftovers, IdsThatNameNoProcessAreGone) {
    // On Windows 0 is the id of the idle process, yet it has to count as gone too. 4294967292 is a
    // multiple of four, as real process ids are, while 4294967295 is not.
    for (std::uint32_t pid : {0u, 4294967295u, 4294967292u}) {
        EXPECT_TRUE(std::holds_alternative<ProbeGone>(probe_process(pid))) << pid;
        // Nothing is asserted about this call; it only has to return when there is no process to
        // end.
        kill_process_tree(pid);
    }
}

TEST(WinLeftovers, ProgramsAreFoundAlongASemicolonPathWithTheirExeName) {
    TempDir a, b;
    write_file(b / "node.exe", "");
    // The search path has three entries: a folder without the program, an empty entry, and the
    // folder that holds it. The first two must be passed over without ending the search.
    std::string search = a.path().string() + ";;" + b.path().string();
    // The name is given without its extension and the file is empty, so the match is made on the
    // name with .exe added, not on the content.
    auto found = find_program_in("node", search);
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(same_executable(*found, b / "node.exe")) << path_text(*found);
    EXPECT_FALSE(find_program_in("missing", search).has_value());
}

}  // namespace
}  // namespace orvessa::test
