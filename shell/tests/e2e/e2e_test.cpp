// The real executable against the built example apps, each test with its own data folder and display.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <thread>

#include "secrets/secrets.h"
#include "shell_run.h"
#include "test_support.h"

namespace orvessa {
namespace {

namespace fs = std::filesystem;
using test::wait_until;
using namespace std::chrono_literals;
using test::ShellRun;

const fs::path BUILD_DIR = fs::path(ORVESSA_PROJECT_DIR) / "build";

// Gives the first line holding the text. The npos for "not found" is the largest size_t, so in an
// order check a missing line looks later than all the others; at least the last index of a chain
// has to be checked against npos.
std::size_t index_of(const std::vector<std::string>& lines, const std::string& needle) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(needle) != std::string::npos) return i;
    return std::string::npos;
}

bool contains(const std::vector<std::string>& lines, const std::string& needle) {
    return index_of(lines, needle) != std::string::npos;
}

// Works for the shell's pid files and for PostgreSQL's postmaster.pid alike, because the latter
// has the pid on its first line and only the first number is read. A missing, empty or non-numeric
// file gives nullopt.
std::optional<std::uint32_t> read_pid(const fs::path& file) {
    std::ifstream in(file);
    std::uint32_t pid;
    if (in >> pid) return pid;
    return std::nullopt;
}

// True once something accepts connections on the loopback port. It says nothing about which
// process that is, so callers pair it with a pid check.
bool port_answers(std::uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(s);
    return ok;
}

// Every start() in a test uses the same home_, so a second shell finds the data, pid files and
// secrets of the first. That is what the restart tests rely on. Pids seen along the way are
// gathered in tracked_ so that TearDown can end children whose shell did not.
class E2eTest : public testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(BUILD_DIR / "backend" / "app.mjs") || !fs::exists(BUILD_DIR / "frontend" / "server.js"))
            GTEST_SKIP() << "the example apps are not built (npm run build:apps)";
        home_ = tmp_.path();
    }
    void TearDown() override {
        // Whatever happened, nothing of ours may outlive the test.
        for (auto pid : tracked_)
            if (test::pid_alive(pid)) kill(static_cast<pid_t>(pid), SIGKILL);
        // Read afresh because a database started after the last child_pids() call is not in
        // tracked_. Only the first line of the file is the pid, hence head -1. PostgreSQL removes
        // the file when it shuts down cleanly, and then there is nothing to do here.
        if (fs::exists(data() / "pgdata" / "postmaster.pid"))
            test::run_command("/bin/sh -c 'kill -9 $(head -1 \"" + (data() / "pgdata" / "postmaster.pid").string() +
                              "\")'");
    }
    fs::path data() const { return home_ / "data"; }
    std::unique_ptr<ShellRun> start(std::vector<std::pair<std::string, std::string>> env = {}) {
        return std::make_unique<ShellRun>(home_, xvfb_.display(), std::move(env));
    }
    // Pids of the shell's children, read from the pid files and PostgreSQL's lock file.
    std::vector<std::uint32_t> child_pids() {
        // The result is in the fixed order backend, frontend, postgres, and the tests index it
        // that way. A missing file is skipped and moves the later ones forward, so callers check
        // for a size of 3 before using an index.
        std::vector<std::uint32_t> pids;
        for (const char* f : {"run/backend.pid", "run/frontend.pid", "pgdata/postmaster.pid"})
            if (auto pid = read_pid(data() / f)) pids.push_back(*pid);
        // Pids add up over calls and may repeat; TearDown asks whether each is alive before
        // killing it, so repeats do no harm. Some tests call this method only for this line.
        tracked_.insert(tracked_.end(), pids.begin(), pids.end());
        return pids;
    }
    bool wait_for_login(ShellRun& run) { return run.wait_for_log("[frontend] GET /login", 240s); }

    // Members are destroyed in reverse order, so the folder declared first is removed last, after
    // the display is gone.
    test::TempDir tmp_;
    fs::path home_;
    test::FixedPortsTurn fixed_ports_;
    test::Xvfb xvfb_;
    std::vector<std::uint32_t> tracked_;
};

// The first start under each display server. The launcher's startup id and activation token are the shell's
// alone: none of its children (the database, the backend, the frontend) holds either.
enum class DisplayServer { x11, wayland };
void PrintTo(DisplayServer server, std::ostream* out) { *out << (server == DisplayServer::x11 ? "X11" : "Wayland"); }
class E2eDisplayTest : public E2eTest, public testing::WithParamInterface<DisplayServer> {
protected:
    std::unique_ptr<ShellRun> start_on_display(std::vector<std::pair<std::string, std::string>> env = {}) {
        if (GetParam() == DisplayServer::x11) return start(std::move(env));
        if (!sway_) sway_.emplace();
        return std::make_unique<ShellRun>(home_, sway_->display(), std::move(env));
    }
    std::optional<test::Sway> sway_;
};
INSTANTIATE_TEST_SUITE_P(, E2eDisplayTest, testing::Values(DisplayServer::x11, DisplayServer::wayland),
                         [](const testing::TestParamInfo<DisplayServer>& info) {
                             return std::string(info.param == DisplayServer::x11 ? "X11" : "Wayland");
                         });

// The NUL-separated entries of a process's environment.
std::vector<std::string> environment_of(std::uint32_t pid) {
    std::string bytes = test::read_file("/proc/" + std::to_string(pid) + "/environ");
    std::vector<std::string> entries;
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t end = bytes.find('\0', at);
        if (end == std::string::npos) end = bytes.size();
        entries.push_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    return entries;
}

TEST_P(E2eDisplayTest, FirstStartShowsTheLoginPageAndClosingStopsEverythingInOrder) {
    auto run = start_on_display({{"XDG_ACTIVATION_TOKEN", "launch-token"}, {"DESKTOP_STARTUP_ID", "launch_TIME1"}});
    ASSERT_TRUE(run->find_window("Varnholt Orvessa") || wait_until([&] { return run->find_window("Varnholt Orvessa").has_value(); }, 60s));
    fs::path splash = home_ / "splash.png";
    run->screenshot(splash);
    ASSERT_TRUE(wait_for_login(*run)) << run->stderr_text();
    std::this_thread::sleep_for(2s);  // let the page paint
    fs::path login = home_ / "login.png";
    ASSERT_TRUE(run->screenshot(login));
    // The window no longer shows the splash page.
    std::string diff = test::run_command("compare -metric AE '" + splash.string() + "' '" + login.string() +
                                         "' null: 2>&1 | cat");
    EXPECT_GT(std::atof(diff.c_str()), 1000.0) << diff;

    auto lines = run->log_lines();
    std::size_t a = index_of(lines, "[supervisor] starting postgres"),
                b = index_of(lines, "[database schema] creating the database schema"),
                c = index_of(lines, "[supervisor] starting backend"), d = index_of(lines, "[supervisor] starting frontend");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(c, std::string::npos);
    ASSERT_NE(d, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_LT(c, d);
    EXPECT_TRUE(contains(lines, "[supervisor] desktop 0.1.0, backend "));
    // The log records once when the window has shown the login page, after the frontend served it.
    ASSERT_TRUE(run->wait_for_log("[supervisor] the window has loaded http://127.0.0.1:47831/login", 60s));
    lines = run->log_lines();
    std::size_t served = index_of(lines, "[frontend] GET /login"),
                shown = index_of(lines, "[supervisor] the window has loaded ");
    EXPECT_LT(served, shown);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("the window has loaded") != std::string::npos; }),
              1);

    // secrets.json: the three keys of a protected file.
    std::string stored = test::read_file(data() / "secrets.json");
    EXPECT_TRUE(std::regex_match(stored, std::regex(R"(^\{"version":1,"encrypted":true,"data":"[A-Za-z0-9+/=]+"\}$)")))
        << stored;

    // One applied history row per migration folder, read with the installation's own password.
    setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    auto secrets = load_or_create_secrets(data() / "secrets.json", true);
    ASSERT_TRUE(secrets.has_value()) << secrets.error();
    std::smatch m;
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    ASSERT_TRUE(std::regex_search(all, m, std::regex(R"(listening on IPv4 address "127\.0\.0\.1", port (\d+))")));
    std::string psql = "PGPASSWORD='" + secrets->postgres_password + "' psql -h 127.0.0.1 -p " + m[1].str() +
                       " -U varnholt -d orvessa -tAc ";
    std::size_t folders = 0;
    for (const auto& e : fs::directory_iterator(BUILD_DIR / "backend" / "db" / "migrations")) folders += e.is_directory();
    std::string applied = test::run_command(
        psql + "'select count(*) from _prisma_migrations where finished_at is not null and rolled_back_at is null "
               "and applied_steps_count = 1'");
    EXPECT_EQ(std::stoul(applied.empty() ? "0" : applied), folders);

    auto pids = child_pids();
    ASSERT_EQ(pids.size(), 3u);
    for (auto pid : pids) {
        auto environment = environment_of(pid);
        EXPECT_NE(std::find(environment.begin(), environment.end(), "HOME=" + home_.string()), environment.end())
            << "the environment of " << pid << " was not read";
        for (const auto& entry : environment) {
            EXPECT_FALSE(entry.starts_with("XDG_ACTIVATION_TOKEN=")) << pid << ": " << entry;
            EXPECT_FALSE(entry.starts_with("DESKTOP_STARTUP_ID=")) << pid << ": " << entry;
        }
    }
    // What the window shows, kept for a look by hand: ORVESSA_SCREENSHOTS names a folder.
    if (const char* keep = std::getenv("ORVESSA_SCREENSHOTS"))
        fs::copy_file(login,
                      fs::path(keep) / (GetParam() == DisplayServer::x11 ? "login-x11.png" : "login-wayland.png"),
                      fs::copy_options::overwrite_existing);
    EXPECT_EQ(run->close_normally(), "") << run->stderr_text();
    lines = run->log_lines();
    std::size_t s1 = index_of(lines, "[supervisor] stopping frontend"), s2 = index_of(lines, "[supervisor] stopping backend"),
                s3 = index_of(lines, "[supervisor] stopping database schema"),
                s4 = index_of(lines, "[supervisor] stopping postgres");
    ASSERT_NE(s4, std::string::npos);
    EXPECT_LT(s1, s2);
    EXPECT_LT(s2, s3);
    EXPECT_LT(s3, s4);
    for (auto pid : pids) EXPECT_FALSE(test::pid_alive(pid)) << pid;
    EXPECT_FALSE(fs::exists(data() / "run" / "backend.pid"));
    EXPECT_FALSE(fs::exists(data() / "pgdata" / "postmaster.pid"));

    // A second start on the same folder: no initdb, no baseline, straight to the login page.
    auto again = start_on_display();
    ASSERT_TRUE(wait_for_login(*again)) << again->stderr_text();
    auto second = again->log_lines();
    EXPECT_FALSE(contains(second, "creating the database schema"));
    EXPECT_FALSE(contains(second, "applying "));
    EXPECT_FALSE(contains(second, "The files belonging to this database system"));  // initdb's first words
    EXPECT_TRUE(contains(second, "[supervisor] starting database schema"));
    child_pids();
}

TEST_F(E2eTest, ChildrenOfAKilledShellAreEndedByTheNextStart) {
    auto run = start();
    ASSERT_TRUE(wait_for_login(*run)) << run->stderr_text();
    auto pids = child_pids();
    ASSERT_EQ(pids.size(), 3u);
    // Only the shell is killed, so it has no chance to stop its children or to tidy up the pid
    // files that the next start goes by.
    run->kill_hard();
    for (auto pid : pids) EXPECT_TRUE(test::pid_alive(pid)) << "the children outlive a killed shell";

    auto next = start();
    ASSERT_TRUE(wait_for_login(*next)) << next->stderr_text();
    auto lines = next->log_lines();
    // Indices follow child_pids(): 0 is the backend, 1 the frontend, 2 postgres. With the pid in
    // the text, the line must speak of exactly the process left behind.
    EXPECT_TRUE(contains(lines, "ending the frontend an earlier run left running (pid " + std::to_string(pids[1]) + ")"));
    EXPECT_TRUE(contains(lines, "ending the backend an earlier run left running (pid " + std::to_string(pids[0]) + ")"));
    EXPECT_TRUE(contains(lines, "stopping the database an earlier run left running (pid " + std::to_string(pids[2]) + ")"));
    // The login page of the next shell is already up here, so the old processes had to be gone by
    // then, not merely told to stop.
    for (auto pid : pids) EXPECT_FALSE(test::pid_alive(pid)) << pid;
    child_pids();
}

// A second shell on the same data folder, started from another session (another runtime folder, and user folders
// of its own, so that the single-instance guards do not meet and hand over) or with a runtime folder it cannot
// write: it ends with its message, and the running one's children and database are not taken for an earlier
// run's leftovers.
TEST_F(E2eTest, ASecondShellOnTheSameDataFolderEndsWithItsMessageWhateverItsRuntimeFolder) {
    auto run = start();
    ASSERT_TRUE(wait_for_login(*run)) << run->stderr_text();
    auto pids = child_pids();
    ASSERT_EQ(pids.size(), 3u);

    fs::path other = home_ / "runtime-other", unwritable = home_ / "runtime-unwritable";
    for (const fs::path& folder : {other, unwritable}) fs::create_directories(folder);
    fs::permissions(other, fs::perms::owner_all);
    // Read and enter but not write, so the second shell can look into its runtime folder but
    // create nothing there.
    fs::permissions(unwritable, fs::perms::owner_read | fs::perms::owner_exec);
    for (const fs::path& runtime : {other, unwritable}) {
        // home_ is the same as for the running shell, so both mean the same data folder; only the
        // runtime and user data folders differ.
        ShellRun second(home_, xvfb_.display(),
                        {{"XDG_RUNTIME_DIR", runtime.string()}, {"XDG_DATA_HOME", (home_ / "share-other").string()}});
        const std::string title = "Varnholt Orvessa could not start";
        std::optional<unsigned long> dialog;
        ASSERT_TRUE(wait_until([&] { return (dialog = second.find_window(title)).has_value(); }, 120s))
            << runtime << ": " << second.stderr_text();
        second.press_return(*dialog);
        auto code = second.wait_exit(60s);
        ASSERT_TRUE(code.has_value()) << runtime;
        EXPECT_EQ(*code, 1) << runtime;
        EXPECT_EQ(second.stderr_text(),
                  title + ": The data folder " + data().string() + " is in use by another running Varnholt Orvessa.\n")
            << runtime;
    }

    // The pid files are read again. Equal pids mean that neither second shell replaced or removed
    // a file, and the loop below shows that the processes were left running too.
    EXPECT_EQ(child_pids(), pids);
    for (auto pid : pids) EXPECT_TRUE(test::pid_alive(pid)) << pid;
    // These phrases would show the running shell losing or restarting a child, or taking one for a
    // leftover. None may appear at any point of its log.
    for (const auto& line : run->log_lines()) {
        EXPECT_EQ(line.find("starting it again"), std::string::npos) << line;
        EXPECT_EQ(line.find("an earlier run"), std::string::npos) << line;
        EXPECT_EQ(line.find("stopped by itself"), std::string::npos) << line;
    }
    EXPECT_EQ(run->close_normally(), "") << run->stderr_text();
}

// libpq (and the backend's client) would take these from the environment: a read-only session, a service that
// does not exist, another host, port, user and database, SSL, a standby, a time zone the server refuses.
TEST_F(E2eTest, DatabaseClientVariablesOfTheEnvironmentChangeNothing) {
    // Each variable goes to the shell as it would from a user's session. Any one that reached a
    // database client could turn it to the wrong place or spoil its session.
    auto run = start({{"PGOPTIONS", "-c default_transaction_read_only=on"},
                      {"PGSERVICE", "nosuch"},
                      {"PGHOST", "192.0.2.1"},
                      {"PGPORT", "1"},
                      {"PGUSER", "nobody"},
                      {"PGDATABASE", "nosuch"},
                      {"PGSSLMODE", "require"},
                      {"PGTARGETSESSIONATTRS", "standby"},
                      {"PGTZ", "Not/AZone"},
                      {"PGAPPNAME", "bent"}});
    ASSERT_TRUE(wait_for_login(*run)) << run->stderr_text();
    // Creating the schema means writing, which a session with default_transaction_read_only=on
    // refuses, so reaching the login page after this step shows that PGOPTIONS had no effect.
    EXPECT_TRUE(contains(run->log_lines(), "[database schema] creating the database schema"));
    child_pids();
    EXPECT_EQ(run->close_normally(), "") << run->stderr_text();
}

TEST_F(E2eTest, AnUnrelatedListenerOnTheFrontendPortFailsTheStart) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;  // the previous test's frontend may leave connections in TIME_WAIT on this port
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port the frontend uses when none is set in the environment, and the one the expected
    // message names.
    addr.sin_port = htons(47831);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    auto run = start();
    const std::string title = "Varnholt Orvessa could not start";
    std::optional<unsigned long> dialog;
    ASSERT_TRUE(wait_until([&] { return (dialog = run->find_window(title)).has_value(); }, 120s)) << run->stderr_text();
    run->press_return(*dialog);
    auto code = run->wait_exit(60s);
    // Kept open until the shell has ended, so the port is taken during the whole start and not
    // just at its beginning.
    close(listener);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1);
    EXPECT_EQ(run->stderr_text(),
              title + ": Port 47831 needed by the frontend is already in use on 127.0.0.1.\n");
    EXPECT_FALSE(fs::exists(data() / "pgdata")) << "nothing started before the port check";
}

// A pipe where a regular file of the data folder belongs: one clear dialog, never a start hanging behind the
// splash, and the pipe left as it is.
TEST_F(E2eTest, APipeWhereAFileBelongsEndsInOneDialog) {
    const std::string title = "Varnholt Orvessa could not start";
    // The expected texts leave out the title and the line break, which are added at the comparison
    // below.
    const std::pair<fs::path, std::string> cases[] = {
        {data() / "logs" / "desktop.log",
         "The log " + (data() / "logs" / "desktop.log").string() + " could not be opened: Not a regular file"},
        {data() / "secrets.json", "The secrets file at " + (data() / "secrets.json").string() +
                                      " could not be read (Not a regular file). It has been left untouched."},
    };
    for (const auto& [pipe, message] : cases) {
        SCOPED_TRACE(pipe);
        // Both cases share one home, so the pipe of the first has to go: left in place of the log,
        // it would stop the second start before the secrets file mattered.
        fs::remove_all(data());
        fs::create_directories(pipe.parent_path());
        ASSERT_TRUE(test::make_fifo(pipe));
        auto run = start();
        std::optional<unsigned long> dialog;
        ASSERT_TRUE(wait_until([&] { return (dialog = run->find_window(title)).has_value(); }, 120s))
            << run->stderr_text();
        run->press_return(*dialog);
        auto code = run->wait_exit(60s);
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, 1);
        EXPECT_EQ(run->stderr_text(), title + ": " + message + "\n");
        // Still a pipe afterwards: it was neither replaced by a regular file nor removed.
        EXPECT_TRUE(fs::is_fifo(pipe));
        child_pids();
    }
}

// The shell is killed while initdb runs (logout, power loss): the next start makes the cluster afresh, with
// nothing of the cut-short one in its way and no password file left in the data folder.
TEST_F(E2eTest, AFirstStartCutShortDuringInitdbIsFinishedByTheNext) {
    auto run = start();
    // This is the first thing initdb prints, so its appearance in the log marks the moment when
    // the cluster is begun but not finished.
    ASSERT_TRUE(run->wait_for_log("The files belonging to this database system", 120s)) << run->stderr_text();
    run->kill_hard();

    auto next = start();
    ASSERT_TRUE(wait_for_login(*next)) << next->stderr_text();
    child_pids();
    EXPECT_FALSE(fs::exists(data() / "pgdata.new"));
    // Only the start of the name is compared, so a leftover is found whatever follows the prefix.
    // The loop looks at the top level of the data folder.
    for (const auto& entry : fs::directory_iterator(data()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("pg-password-")) << entry.path();
    EXPECT_EQ(next->close_normally(), "") << next->stderr_text();
}

// Kills the backend four times. The first three are each followed by a restart and the fourth ends
// the application, so the rounds must stay in step with the shell: every kill waits until the
// backend of that round is really up.
TEST_F(E2eTest, ABackendThatKeepsCrashingEndsTheApplication) {
    auto run = start();
    ASSERT_TRUE(wait_for_login(*run)) << run->stderr_text();
    auto pids = child_pids();
    std::uint32_t last = 0;
    for (int crash = 1; crash <= 4; ++crash) {
        // Wait for the current backend (a new pid after each restart) and for it to answer.
        std::optional<std::uint32_t> pid;
        // After a kill the file may still hold the old pid for a while. Asking for a pid other
        // than last that is also alive skips that stale value; last starts at 0, so the first
        // backend passes at once.
        ASSERT_TRUE(wait_until([&] { pid = read_pid(data() / "run" / "backend.pid"); return pid && *pid != last && test::pid_alive(*pid); }, 120s));
        if (crash > 1) {
            // The restarted backend must be ready in the shell's eyes before it crashes again: wait for its port,
            // then for more than one probe interval so that the restart's start() has seen it.
            ASSERT_TRUE(wait_until([] { return port_answers(47832); }, 60s));
            std::this_thread::sleep_for(1500ms);
        }
        last = *pid;
        // Restarted backends are not in pids, which was read before the first crash, so each one
        // is tracked here for TearDown.
        tracked_.push_back(last);
        kill(static_cast<pid_t>(last), SIGKILL);
        if (crash < 4) {
            // Counts the restart lines so far. Code 137 is 128 plus 9, the number of SIGKILL, so
            // only ends caused by the kill above are counted.
            auto restarts = [&] {
                auto lines = run->log_lines();
                return std::count_if(lines.begin(), lines.end(), [](auto& l) {
                    return l.find("backend exited (code 137); starting it again") != std::string::npos;
                });
            };
            // Round 1 waits for one line, round 2 for two, round 3 for three. The fourth kill
            // brings no such line, which is why the last round leaves this out.
            ASSERT_TRUE(wait_until([&] { return restarts() == crash; }, 60s));
        }
    }
    const std::string title = "Varnholt Orvessa stopped";
    std::optional<unsigned long> dialog;
    ASSERT_TRUE(wait_until([&] { return (dialog = run->find_window(title)).has_value(); }, 120s)) << run->stderr_text();
    EXPECT_EQ(run->stderr_text(), title + ": The backend exited unexpectedly (code 137).\n");
    // Checked before Return is pressed: the children must already be gone while the dialog is
    // still waiting.
    for (auto pid : pids) EXPECT_FALSE(test::pid_alive(pid)) << "stopped before the dialog: " << pid;
    run->press_return(*dialog);
    auto code = run->wait_exit(60s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1);
    auto lines = run->log_lines();
    std::string restarts;
    for (const auto& l : lines)
        if (l.find("); starting it again") != std::string::npos || l.find("could not be restarted") != std::string::npos)
            restarts += l + "\n";
    // Counts restart lines of any child together with failed restarts, so exactly 3 means that the
    // backend's three are all there were. The final "not restarting it again" does not contain the
    // searched text and is checked by itself below.
    EXPECT_EQ(std::count(restarts.begin(), restarts.end(), '\n'), 3) << restarts;
    EXPECT_TRUE(contains(lines, "backend exited (code 137); not restarting it again"));
}

TEST_F(E2eTest, PostgresKilledFromOutsideEndsTheApplication) {
    auto run = start();
    ASSERT_TRUE(wait_for_login(*run)) << run->stderr_text();
    auto pids = child_pids();
    ASSERT_EQ(pids.size(), 3u);
    // Index 2 is postgres, as the size check above guarantees. Unlike the backend, the database
    // gets no restart: one kill is enough to end the application.
    kill(static_cast<pid_t>(pids[2]), SIGKILL);
    const std::string title = "Varnholt Orvessa stopped";
    std::optional<unsigned long> dialog;
    ASSERT_TRUE(wait_until([&] { return (dialog = run->find_window(title)).has_value(); }, 60s)) << run->stderr_text();
    // Only the beginning is compared, so the exit code itself is left open.
    EXPECT_TRUE(run->stderr_text().starts_with(title + ": The database exited unexpectedly (code "));
    EXPECT_TRUE(contains(run->log_lines(), "[supervisor] the database stopped by itself"));
    run->press_return(*dialog);
    auto code = run->wait_exit(60s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1);
    // The backend and the frontend did not crash, but they must be gone as well once the shell has
    // exited.
    for (auto pid : pids) EXPECT_FALSE(test::pid_alive(pid)) << pid;
}

}  // namespace
}  // namespace orvessa
