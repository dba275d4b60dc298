// A restore killed in the middle of its swap, and the real shell's next start: it finishes the restore before it
// opens the database, and shows the login page on the restored data.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "log/logger.h"
#include "secrets/secrets.h"
#include "shell_run.h"
#include "test_support.h"
#include "versions/restore_journal.h"
#include "versions/snapshots.h"

namespace orvessa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ShellRun;

// Checks that a restore killed halfway is completed by the next ordinary start. The test runs the
// real shell to put a marker row in the database, takes a snapshot, changes the row, then kills a
// restore of that snapshot at its first rename. A last run must show the snapshot's value, log
// that it finished the restore and leave no journal. with_running_shell carries each ordinary run
// from start to close, so the data folder is at rest between the steps.
const fs::path BUILD_DIR = fs::path(ORVESSA_PROJECT_DIR) / "build";

class E2eRestoreTest : public testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(BUILD_DIR / "backend" / "app.mjs") || !fs::exists(BUILD_DIR / "frontend" / "server.js"))
            GTEST_SKIP() << "the example apps are not built (npm run build:apps)";
        home_ = tmp_.path();
    }
    void TearDown() override {
        // The first line of postmaster.pid is the server's process id. A clean close removes the
        // file, so this acts when a test ended early and left the database running.
        if (fs::exists(data() / "pgdata" / "postmaster.pid"))
            test::run_command("/bin/sh -c 'kill -9 $(head -1 \"" + (data() / "pgdata" / "postmaster.pid").string() +
                              "\")'");
    }
    fs::path data() const { return home_ / "data"; }

    // Runs the shell to its login page, runs the SQL on its database, and closes it as the user does.
    std::string with_running_shell(const std::string& sql) {
        // Gives the SQL's output, or a text saying which step failed, so that one string
        // comparison in the test covers both.
        ShellRun run(home_, xvfb_.display());
        if (!run.wait_for_log("[frontend] GET /login", 240s)) return "no login page: " + run.stderr_text();
        // Replaced on each call and filled before the close, so it holds the latest run up to its
        // login page.
        last_log_.clear();
        for (const auto& line : run.log_lines()) last_log_ += line + "\n";
        std::smatch port;
        // The server's own log line is the source of the port that psql needs.
        if (!std::regex_search(last_log_, port, std::regex(R"(listening on IPv4 address "127\.0\.0\.1", port (\d+))")))
            return "no port in the log";
        // Points this process at the shell's configuration folder, so that the secrets are opened
        // with the same key.
        setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
        auto secrets = load_or_create_secrets(data() / "secrets.json", true);
        if (!secrets) return "no secrets: " + secrets.error();
        // Quiet, unaligned, rows-only output leaves just the selected value. The SQL stands inside
        // double quotes for the shell, so it must contain none itself.
        std::string out = test::run_command("PGPASSWORD='" + secrets->postgres_password + "' psql -h 127.0.0.1 -p " +
                                            port[1].str() + " -U varnholt -d orvessa -qtAc \"" + sql + "\"");
        std::string closed = run.close_normally();
        if (!closed.empty()) return "not closed: " + closed;
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        return out;
    }

    test::TempDir tmp_;
    fs::path home_;
    test::FixedPortsTurn fixed_ports_;
    test::Xvfb xvfb_;
    std::string last_log_;
};

TEST_F(E2eRestoreTest, TheStartFinishesARestoreThatAKillCutShortAndOpensTheRestoredData) {
    ASSERT_EQ(with_running_shell("CREATE TABLE restore_probe (v text); INSERT INTO restore_probe VALUES "
                                 "('snapshot'); SELECT v FROM restore_probe"),
              "snapshot");
    auto logger = Logger::open(home_ / "test.log");
    ASSERT_TRUE(logger) << logger.error();
    auto last = read_last_build(data());
    ASSERT_TRUE(last);
    SnapshotManifest about;
    about.from_build = last->build;
    about.to_build = "a later build";
    auto name = take_snapshot(data(), about, **logger);
    ASSERT_TRUE(name) << name.error();
    // The live value now differs from the snapshot's, so the last query can tell which data the
    // shell opened.
    ASSERT_EQ(with_running_shell("UPDATE restore_probe SET v = 'current'; SELECT v FROM restore_probe"), "current");

    // Killed at its swap, with the journal written: the old cluster still in place.
    const std::string command =
        "env -u DISPLAY -u WAYLAND_DISPLAY DESKTOP_USER_DATA='" + data().string() + "' strace -f -qq -o /dev/null "
        "-e trace=renameat2 -e inject=renameat2:signal=KILL:when=1 '" + ORVESSA_BINARY_DIR "/orvessa-desktop' "
        "--restore-snapshot '" + *name + "' >/dev/null 2>&1";
    // strace delivers SIGKILL at the first renameat2 call. The command shell reports a death by
    // signal as 128 plus its number, here 128 + 9 = 137; another status means that the restore was
    // not cut short this way.
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL) << status;
    // The journal is what tells the next start that a restore is pending; without it the run below
    // would prove nothing.
    ASSERT_TRUE(fs::exists(data() / RESTORE_JOURNAL));

    EXPECT_EQ(with_running_shell("SELECT v FROM restore_probe"), "snapshot");
    EXPECT_NE(last_log_.find("[supervisor] finishing the restore of the snapshot " + *name + ", which was cut short"),
              std::string::npos)
        << last_log_;
    EXPECT_FALSE(fs::exists(data() / RESTORE_JOURNAL));
    // These are initdb's opening words. Their absence shows that the shell opened the restored
    // cluster and did not make a new one.
    EXPECT_EQ(last_log_.find("The files belonging to this database system"), std::string::npos) << "initdb ran";
}

}  // namespace
}  // namespace orvessa
