// Pid files, process probes and the ending of what an earlier run left running, against real processes.
#include <cctype>

#include "pid_file_cases.h"
#include "supervision/run.h"
#include "support.h"

namespace orvessa::test {
namespace {

TEST(PidFile, ReadingRule) {
    TempDir dir;
    expect_pid_file_reading_rule(dir);
    // Neither a pipe nobody writes to nor an endless device may hang the start.
    QuietLog log;
    ASSERT_TRUE(run_to_completion(Command{"mkfifo", {(dir / "fifo.pid").string()}, {}, {}}, "test", "mkfifo",
                                  log.logger)
                    .has_value());
    EXPECT_EQ(read_pid_file(dir / "fifo.pid"), std::nullopt);
    fs::create_symlink("/dev/zero", dir / "zero.pid");
    EXPECT_EQ(read_pid_file(dir / "zero.pid"), std::nullopt);
}

struct PidRecordCase {
    std::string content;
    std::optional<PidRecord> record;
};

// Today's form and the form with the start time on a second line; the first line keeps the reading rule.
TEST(PidFile, RecordWithAndWithoutStartTime) {
    const std::vector<PidRecordCase> cases = {
        {"1234", PidRecord{1234, std::nullopt}},
        {"+1234\n", PidRecord{1234, std::nullopt}},
        {"1234\n98765", PidRecord{1234, 98765u}},
        {" +1234 \r\n 98765 \n", PidRecord{1234, 98765u}},
        {"1234\n18446744073709551615", PidRecord{1234, 18446744073709551615u}},
        {"1234\n18446744073709551616", std::nullopt},
        {"1234\n-5", std::nullopt},
        {"1234\n+5", std::nullopt},
        {"1234\n5a", std::nullopt},
        {"1234\n5\n6", std::nullopt},
        {"-1234\n5", std::nullopt},
        {"\n5", PidRecord{5, std::nullopt}},  // white space around the whole file is trimmed, as before
        {"12 34\n5", std::nullopt},
    };
    TempDir dir;
    for (const auto& c : cases) {
        write_file(dir / "backend.pid", c.content);
        EXPECT_EQ(read_pid_record(dir / "backend.pid"), c.record) << c.content;
        // What the child service writes reads back the same.
        if (c.record) {
            write_file(dir / "backend.pid", pid_record_text(*c.record));
            EXPECT_EQ(read_pid_record(dir / "backend.pid"), c.record) << c.content;
        }
    }
    // An earlier version reads the new form as invalid: it deletes the file and ends nothing.
    write_file(dir / "backend.pid", pid_record_text({1234, 98765u}));
    EXPECT_EQ(read_pid_file(dir / "backend.pid"), std::nullopt);
}

class LeftoverTest : public ::testing::Test {
protected:
    void SetUp() override {
        port = free_port();
        ASSERT_NE(port, 0);
        sweeper.add_file(pids);
    }

    // A helper tree like a Node.js server that a crashed run left behind: the grandchild holds the port.
    ProcessHandle start_leftover() {
        auto handle = launch_and_watch(helper_command({"pid-to", pids.string(), "ignore-term", "child", "pid-to",
                                                       pids.string(), "setsid", "listen", std::to_string(port),
                                                       "forever"}),
                                       log.logger, "old");
        EXPECT_TRUE(handle.has_value());
        if (!handle) return {std::make_shared<ExitRecord>(), 0};
        sweeper.add(handle->pid);
        EXPECT_TRUE(wait_until([&] { return read_pids(pids).size() == 2 && test::someone_listens(port); }));
        return *handle;
    }

    fs::path pid_file() const { return dir / "run" / "backend.pid"; }
    void write_pid_file(const std::string& content) {
        fs::create_directories(dir / "run");
        write_file(pid_file(), content);
    }
    void end_leftover(const fs::path& node) { end_leftover_child("backend", port, dir / "run", node, log.logger); }
    bool ended_line_logged(std::uint32_t pid) {
        return log.text().find("[supervisor] ending the backend an earlier run left running (pid " +
                               std::to_string(pid) + ")\n") != std::string::npos;
    }

    TempDir dir;
    QuietLog log;
    Sweeper sweeper;
    std::uint16_t port = 0;
    fs::path pids = dir / "pids";
};

TEST_F(LeftoverTest, OurNodeProgramIsEndedWithItsWholeTreeAndThePortIsFreedAgain) {
    auto leftover = start_leftover();
    write_pid_file(std::to_string(leftover.pid));

    // The Node.js program is the helper here.
    end_leftover(HELPER);

    EXPECT_TRUE(ended_line_logged(leftover.pid)) << log.text();
    EXPECT_FALSE(fs::exists(pid_file()));
    for (auto pid : read_pids(pids)) EXPECT_TRUE(gone(pid)) << pid;
    EXPECT_TRUE(platform::port_is_free(port));
    EXPECT_TRUE(wait_for_exit(*leftover.record, 30s));
}

// A package upgrade or `npm ci` renames a new program file over the one a leftover still runs.
TEST_F(LeftoverTest, OurProgramReplacedWhileItRunsIsStillOurs) {
    const fs::path node = dir / "node";
    fs::copy_file(HELPER, node);
    Command command = helper_command({"pid-to", pids.string(), "listen", std::to_string(port), "forever"});
    command.program = node;
    auto leftover = launch_and_watch(command, log.logger, "old");
    ASSERT_TRUE(leftover.has_value()) << leftover.error();
    // Ended in every outcome; the sweeper knows only the helper's own file.
    struct EndIt {
        ProcessHandle handle;
        ~EndIt() { kill_tree_if_running(*handle.record, handle.pid); }
    } end_it{*leftover};
    ASSERT_TRUE(wait_until([&] { return test::someone_listens(port); }));

    fs::copy_file(HELPER, dir / "node.new");
    fs::rename(dir / "node.new", node);
    auto probe = platform::probe_image(leftover->pid);
    ASSERT_EQ(probe.state, platform::ImageState::Image);
    EXPECT_TRUE(probe.replaced);
    EXPECT_EQ(fs::path(probe.path), fs::canonical(node));
    EXPECT_TRUE(same_executable(std::get<ProbeImage>(probe_process(leftover->pid)).path, node));

    write_pid_file(std::to_string(leftover->pid));
    end_leftover(node);
    EXPECT_TRUE(ended_line_logged(leftover->pid)) << log.text();
    EXPECT_TRUE(wait_for_exit(*leftover->record, 30s));
    EXPECT_TRUE(platform::port_is_free(port));
}

TEST_F(LeftoverTest, TheNodePathInAnotherLetterCaseStillMatches) {
    auto leftover = start_leftover();
    write_pid_file("+" + std::to_string(leftover.pid) + "\n");
    std::string upper = HELPER.string();
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    ASSERT_FALSE(fs::exists(upper));

    end_leftover(upper);

    EXPECT_TRUE(ended_line_logged(leftover.pid)) << log.text();
    EXPECT_TRUE(wait_for_exit(*leftover.record, 30s));
    EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(LeftoverTest, APidFileThatIsNotAPidIsDeletedAndNothingIsEnded) {
    auto bystander = start_leftover();
    const std::string pid = std::to_string(bystander.pid);
    for (const std::string& content : {"-" + pid, pid + "a", std::string(), std::string("4294967296"),
                                       "0x" + pid, pid + " " + pid}) {
        write_pid_file(content);
        end_leftover(HELPER);
        EXPECT_FALSE(fs::exists(pid_file())) << content;
    }
    EXPECT_TRUE(runs_helper(bystander.pid));
    EXPECT_FALSE(wait_for_exit(*bystander.record, 0ms));
    EXPECT_EQ(count_of(log.text(), "ending the"), 0u);
}

TEST_F(LeftoverTest, AProcessOfAnotherProgramIsLeftRunning) {
    // The recorded pid now belongs to some other program (the system reused it).
    auto bystander = start_leftover();
    write_pid_file(std::to_string(bystander.pid));
    end_leftover("/bin/sh");
    EXPECT_FALSE(fs::exists(pid_file()));
    EXPECT_TRUE(runs_helper(bystander.pid));
    EXPECT_FALSE(platform::port_is_free(port));

    // Also when the Node.js program cannot be found at all.
    write_pid_file(std::to_string(bystander.pid));
    end_leftover("orvessa-no-such-node-anywhere");
    EXPECT_FALSE(fs::exists(pid_file()));
    EXPECT_TRUE(runs_helper(bystander.pid));
    EXPECT_EQ(count_of(log.text(), "ending the"), 0u);
}

// After a reboot a pid file left by a crash can name another project's node: same program, other start.
TEST_F(LeftoverTest, ANodeWhoseStartDiffersFromTheRecordedOneIsLeftRunning) {
    auto node = find_program_on_path("node");
    if (!node) GTEST_SKIP() << "no node on PATH";
    enum class Recorded { OtherStart, SameStart, PidOnly };
    const std::pair<Recorded, bool> cases[] = {
        {Recorded::OtherStart, false}, {Recorded::SameStart, true}, {Recorded::PidOnly, true}};
    for (const auto& [recorded, ended] : cases) {
        SCOPED_TRACE(static_cast<int>(recorded));
        auto other = launch_and_watch(Command{*node, {"-e", "setInterval(() => {}, 1000)"}, {}, {}}, log.logger, "node");
        ASSERT_TRUE(other.has_value()) << other.error();
        struct EndIt {
            ProcessHandle handle;
            ~EndIt() { kill_tree_if_running(*handle.record, handle.pid); }
        } end_it{*other};
        auto start = platform::process_start_time(other->pid);
        ASSERT_TRUE(start.has_value());
        PidRecord record{other->pid, std::nullopt};
        if (recorded == Recorded::OtherStart) record.start_time = *start - 1;
        if (recorded == Recorded::SameStart) record.start_time = *start;
        write_pid_file(pid_record_text(record));

        end_leftover(*node);

        EXPECT_FALSE(fs::exists(pid_file()));
        EXPECT_EQ(ended_line_logged(other->pid), ended) << log.text();
        if (ended) {
            EXPECT_TRUE(wait_for_exit(*other->record, 30s));
        } else {
            EXPECT_FALSE(wait_for_exit(*other->record, 0ms));
            EXPECT_TRUE(std::holds_alternative<ProbeImage>(probe_process(other->pid)));
        }
    }
}

TEST_F(LeftoverTest, APidThatIsGoneOnlyDeletesTheFile) {
    auto h = launch_and_watch(helper_command({"exit", "0"}), log.logger, "old");
    ASSERT_TRUE(h.has_value());
    ASSERT_TRUE(wait_for_exit(*h->record, 30s));
    write_pid_file(std::to_string(h->pid));
    end_leftover(HELPER);
    EXPECT_FALSE(fs::exists(pid_file()));
    EXPECT_EQ(count_of(log.text(), "ending the"), 0u);
    // No pid file at all: nothing happens.
    end_leftover(HELPER);
    EXPECT_EQ(count_of(log.text(), "ending the"), 0u);
}

TEST(ProbeProcess, ImageGoneAndZombie) {
    TempDir dir;
    QuietLog log;
    Sweeper sweeper;
    const fs::path pids = dir / "pids";
    auto h = launch_and_watch(helper_command({"zombie", pids.string(), "forever"}), log.logger, "probe");
    ASSERT_TRUE(h.has_value());
    sweeper.add(h->pid);

    auto probe = probe_process(h->pid);
    ASSERT_TRUE(std::holds_alternative<ProbeImage>(probe));
    EXPECT_TRUE(same_executable(std::get<ProbeImage>(probe).path, HELPER));
    EXPECT_FALSE(wait_until_gone(h->pid, std::chrono::seconds(0)));

    // The helper never reaps its child: the entry stays, in state Z, and counts as gone.
    ASSERT_TRUE(wait_until([&] { return read_pids(pids).size() == 1; }));
    std::uint32_t zombie = read_pids(pids)[0];
    ASSERT_TRUE(wait_until([&] { return platform::process_entry_exists(zombie) && gone(zombie); }));
    EXPECT_TRUE(platform::process_entry_exists(zombie));
    EXPECT_TRUE(wait_until_gone(zombie, std::chrono::seconds(0)));

    kill_process_tree(h->pid);
    ASSERT_TRUE(wait_for_exit(*h->record, 30s));
    EXPECT_TRUE(gone(h->pid));
    for (std::uint32_t pid : {0u, 2147483648u, 4294967295u}) EXPECT_TRUE(gone(pid)) << pid;
}

// The helper program run from a copy at `program`, ended by tree when the test is done.
class CopyRunning {
public:
    explicit CopyRunning(const fs::path& program) {
        fs::copy_file(HELPER, program);
        Command command = helper_command({"forever"});
        command.program = program;
        auto launched = launch_and_watch(command, log_.logger, "probe");
        if (launched) handle_ = *launched;
        else error_ = launched.error();
    }
    ~CopyRunning() {
        if (handle_) kill_tree_if_running(*handle_->record, handle_->pid);
    }
    const std::optional<ProcessHandle>& handle() const { return handle_; }
    const std::string& error() const { return error_; }

private:
    QuietLog log_;
    std::optional<ProcessHandle> handle_;
    std::string error_;
};

TEST(ProbeProcess, AProgramNamedLikeADeletedOneIsTakenByItsName) {
    // Only a file that has really lost its name counts as replaced; a name may end in " (deleted)" too.
    TempDir dir;
    const fs::path odd = dir / "node (deleted)";
    CopyRunning running(odd);
    const auto& h = running.handle();
    ASSERT_TRUE(h.has_value()) << running.error();
    auto probe = platform::probe_image(h->pid);
    ASSERT_EQ(probe.state, platform::ImageState::Image);
    EXPECT_FALSE(probe.replaced);
    EXPECT_EQ(fs::path(probe.path), fs::canonical(odd));
    EXPECT_FALSE(same_executable(probe.path, dir / "node"));

    // Deleted without a replacement, it is still known by where it was started from.
    fs::remove(odd);
    probe = platform::probe_image(h->pid);
    EXPECT_TRUE(probe.replaced);
    EXPECT_EQ(probe.path, (dir / "node (deleted)").string());
    EXPECT_TRUE(same_executable(probe.path, odd));
}

// dpkg links the old file to a backup name, renames the new one over it and removes the backup only at the end of
// the unpack: meanwhile the running file has lost its name but still has a link.
TEST(ProbeProcess, AProgramReplacedWhileABackupLinkKeepsTheOldFileIsStillReplaced) {
    TempDir dir;
    const fs::path program = dir / "postgres";
    CopyRunning running(program);
    const auto& h = running.handle();
    ASSERT_TRUE(h.has_value()) << running.error();

    fs::create_hard_link(program, dir / "postgres.dpkg-tmp");
    fs::copy_file(HELPER, dir / "postgres.dpkg-new");
    fs::rename(dir / "postgres.dpkg-new", program);
    auto probe = platform::probe_image(h->pid);
    ASSERT_EQ(probe.state, platform::ImageState::Image);
    EXPECT_TRUE(probe.replaced);
    EXPECT_EQ(probe.path, program.string());
    EXPECT_TRUE(same_executable(probe.path, program));

    fs::remove(dir / "postgres.dpkg-tmp");
    probe = platform::probe_image(h->pid);
    EXPECT_TRUE(probe.replaced);
    EXPECT_EQ(probe.path, program.string());
}

TEST(SameExecutable, LinksCaseAndCopies) {
    TempDir dir;
    fs::copy_file(HELPER, dir / "copy");
    fs::create_symlink(HELPER, dir / "symlink");
    fs::create_hard_link(dir / "copy", dir / "hardlink");
    write_file(dir / "Prog", "a");
    write_file(dir / "prog", "b");
    struct Case {
        fs::path a, b;
        bool same;
    };
    const std::vector<Case> cases = {
        {HELPER, HELPER, true},
        {HELPER, dir / "symlink", true},
        {dir / "copy", dir / "hardlink", true},
        {HELPER, dir / "copy", false},
        {HELPER, "/bin/sh", false},
        // Two existing files whose names differ only in case are two programs here.
        {dir / "Prog", dir / "prog", false},
        // Names that exist nowhere are compared as text, without regard to case, Unicode included.
        {dir / "missing" / "NODE", dir / "missing" / "node", true},
        {dir / "missing" / "\xC3\x84PFEL", dir / "missing" / "\xC3\xA4pfel", true},
        {dir / "missing" / "a", dir / "missing" / "b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_executable(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(FindProgram, AlongASearchPathWithOddEntries) {
    TempDir dir;
    fs::create_directories(dir / "empty");
    fs::create_directories(dir / "has" / "node");  // a folder named like the program is no match
    fs::create_directories(dir / "bin");
    write_file(dir / "bin" / "node", "");
    const fs::path relative_bin = fs::relative(dir / "bin", fs::current_path());
    const std::string bin = (dir / "bin").string();
    struct Case {
        fs::path program;
        std::string search;
        std::optional<fs::path> found;
    };
    const std::vector<Case> cases = {
        {"node", ":" + (dir / "empty").string() + "::relative/nowhere:" + (dir / "has").string() + ":" + bin + ":",
         dir / "bin" / "node"},
        {"node", relative_bin.string(), fs::absolute(relative_bin / "node")},
        {"node", "", std::nullopt},
        {"node", ":::", std::nullopt},
        {"node", (dir / "empty").string(), std::nullopt},
        {"/opt/elsewhere/node", bin, fs::path("/opt/elsewhere/node")},
        {"tools/node", bin, fs::path("tools/node")},
        {"", bin, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(find_program_in(c.program, c.search), c.found) << c.search;
    // The shell's own PATH finds a program that is surely there.
    auto sh = find_program_on_path("sh");
    ASSERT_TRUE(sh.has_value());
    EXPECT_TRUE(sh->is_absolute());
}

}  // namespace
}  // namespace orvessa::test
