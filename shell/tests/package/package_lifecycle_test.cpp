// The package's real life cycle on this machine, as root with dpkg: install, start from /usr/bin as the unprivileged
// account, upgrade to a newer package (another frontend build, one more migration) while the application runs, restart
// into it with a click on the prompt, upgrade once more and put the restart off, remove. Leaves the machine as it found it: it
// runs only where the package is not installed, and purges it in every outcome.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>

#include "package_support.h"
#include "shell_run.h"
#include "test_support.h"

namespace orvessa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ShellRun;

const fs::path PROJECT = ORVESSA_PROJECT_DIR;
const fs::path RESOURCE = "/usr/lib/orvessa-desktop";
const std::string NEW_MIGRATION = "29990101000000_package_upgrade_check";
constexpr const char* APP_ID = "com.varnholt.orvessa.desktop";
constexpr const char* PROMPT = "Varnholt Orvessa updated";

struct Result {
    int status = -1;
    std::string output;  // stdout and stderr
};

Result run(const std::string& command) {
    Result r;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return r;
    std::array<char, 4096> buffer{};
    while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) r.output.append(buffer.data(), n);
    int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// dpkg refuses at once while another package tool holds its lock (the machine is shared): wait for the lock.
Result dpkg(const std::string& arguments) {
    auto deadline = std::chrono::steady_clock::now() + 600s;
    for (;;) {
        Result r = run("dpkg " + arguments);
        if (r.status == 0 || r.output.find("lock") == std::string::npos || std::chrono::steady_clock::now() > deadline)
            return r;
        std::this_thread::sleep_for(2s);
    }
}

const fs::path RESERVED_PORTS = "/proc/sys/net/ipv4/ip_local_reserved_ports";
const fs::path SYSCTL_FILE = "/usr/lib/sysctl.d/10-orvessa-desktop.conf";

std::string reserved_ports() {
    std::string text = test::read_file(RESERVED_PORTS);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// The kernel's list of reserved ports is the whole machine's: set for a test, put back in every outcome. The
// fixed-port lock that every test of the fixed ports takes keeps them away meanwhile.
class ReservedPortsAsFound {
public:
    ReservedPortsAsFound() : found_(reserved_ports()) {}
    ~ReservedPortsAsFound() { set(found_); }
    void set(const std::string& list) { test::write_file(RESERVED_PORTS, list + "\n"); }

private:
    std::string found_;
};

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The scripts and style sheets a page of the frontend references.
std::set<std::string> static_assets(const std::string& page) {
    static const std::regex ASSET(R"((/_next/static/[^"'\s<>]+\.(?:js|css)))");
    std::set<std::string> found;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), ASSET); it != std::sregex_iterator(); ++it)
        found.insert((*it)[1].str());
    return found;
}

std::string http_status(const std::string& path) {
    return run("curl -s -o /dev/null -w '%{http_code}' 'http://127.0.0.1:47831" + path + "'").output;
}

// Processes that run a program of the installed tree: from the files installed now (a child started from new files),
// or from files an upgrade has since replaced (what is left of an old run).
std::vector<std::string> programs_of_installation(bool replaced) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::uint32_t pid = static_cast<std::uint32_t>(std::stoul(name));
        std::string exe = test::exe_of(pid);
        if (exe.starts_with(RESOURCE.string() + "/") && exe.ends_with(" (deleted)") == replaced && test::pid_alive(pid))
            found.push_back(name + " " + exe);
    }
    return found;
}
std::vector<std::string> programs_from_new_files() { return programs_of_installation(false); }
std::vector<std::string> programs_from_replaced_files() { return programs_of_installation(true); }

// The direct children of a process (the web engine's helpers of the shell, its Node.js children, pg_ctl's server).
std::vector<std::uint32_t> children_of(std::uint32_t parent) {
    std::vector<std::uint32_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state;
        std::uint32_t ppid;
        if (rest >> state >> ppid && ppid == parent && state != 'Z') found.push_back(static_cast<std::uint32_t>(std::stoul(name)));
    }
    return found;
}

// The index of the first log line at or after `from` that holds the needle.
std::optional<std::size_t> line_index(const std::vector<std::string>& lines, const std::string& needle,
                                      std::size_t from = 0) {
    for (std::size_t i = from; i < lines.size(); ++i)
        if (lines[i].find(needle) != std::string::npos) return i;
    return std::nullopt;
}

// Milliseconds within the day of a log line's stamp (2026-12-14T06:05:51.123Z …).
long log_stamp_ms(const std::string& line) {
    if (line.size() < 23) return 0;
    return ((std::stol(line.substr(11, 2)) * 60 + std::stol(line.substr(14, 2))) * 60 + std::stol(line.substr(17, 2))) *
               1000 + std::stol(line.substr(20, 3));
}

class PackageLifecycle : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "installs a package: root only";
        deb_ = test::built_package();
        if (!deb_) GTEST_SKIP() << "no package in " << ORVESSA_PACKAGE_TEST_DIR << " (the package_build test makes it)";
        if (run("dpkg-query -W orvessa-desktop").status == 0 || fs::exists(RESOURCE))
            GTEST_SKIP() << "orvessa-desktop is on this machine already; the test does not touch it";
        const char* account = std::getenv("ORVESSA_TEST_USER");
        passwd* pw = getpwnam(account && *account ? account : "orvessa-test");
        ASSERT_NE(pw, nullptr) << "the unprivileged test account is missing (scripts/install.sh makes it)";
        user_ = {pw->pw_uid, pw->pw_gid};
        home_ = work_.path() / "home";
        fs::create_directories(home_);
        // The shell uses the shipped default data folder; ShellRun reads the log through home/data.
        fs::create_directory_symlink(fs::path("share") / APP_ID, home_ / "data");
    }
    void TearDown() override {
        for (auto pid : tracked_)
            if (test::pid_alive(pid)) kill(static_cast<pid_t>(pid), SIGKILL);
        if (installed_) {
            Result r = dpkg("--purge orvessa-desktop");
            EXPECT_EQ(r.status, 0) << r.output;
        }
    }
    fs::path data() const { return home_ / "share" / APP_ID; }
    std::unique_ptr<ShellRun> start() {
        return std::make_unique<ShellRun>(home_, xvfb_.display(),
                                          std::vector<std::pair<std::string, std::string>>{{"DESKTOP_USER_DATA", ""}},
                                          "/usr/bin/orvessa-desktop", std::vector<std::string>{}, user_);
    }
    void install(const fs::path& deb) {
        installed_ = true;
        Result r = dpkg("-i '" + deb.string() + "'");
        ASSERT_EQ(r.status, 0) << r.output;
    }
    // The frontend built again from a copy of the example with one message and one style changed: its chunks and
    // style sheets get other content-hashed names than the first package's.
    fs::path build_other_frontend() {
        fs::path source = work_.path() / "frontend-source";
        // Hard links keep the copy of node_modules quick; the files changed below are replaced, never written into.
        Result copied = run("cp -al " + quoted(PROJECT / "examples" / "frontend") + " " + quoted(source) +
                            " && rm -rf " + quoted(source / ".next") + " " + quoted(source / "node_modules" / ".cache"));
        EXPECT_EQ(copied.status, 0) << copied.output;
        auto replace = [](const fs::path& file, const std::string& text) {
            fs::remove(file);
            test::write_file(file, text);
        };
        std::string form = test::read_file(source / "app" / "login" / "login-form.jsx");
        auto at = form.find("The backend cannot be reached.");
        EXPECT_NE(at, std::string::npos);
        if (at != std::string::npos) form.replace(at, 30, "The backend cannot be reached (updated).");
        replace(source / "app" / "login" / "login-form.jsx", form);
        replace(source / "app" / "globals.css", test::read_file(source / "app" / "globals.css") +
                                                    "\n.update-check { outline: 1px solid #0a0b0c; }\n");
        fs::path apps = work_.path() / "apps";
        Result built = run("FRONTEND_DIR=" + quoted(source) + " node " + quoted(PROJECT / "scripts" / "build-apps.mjs") +
                           " --out " + quoted(apps) + " --only frontend");
        EXPECT_EQ(built.status, 0) << built.output;
        test::write_file(apps / "frontend" / "commit.txt", "upgrade-check-frontend\n");
        return apps / "frontend";
    }
    // A newer package made from the first one as dpkg-deb unpacks it, not by another CPack run: `change` edits the
    // resource directory, the version goes up, the checksums follow, and nothing is compressed.
    fs::path derive_package(const fs::path& deb, const std::string& version,
                            const std::function<void(const fs::path& resource)>& change) {
        fs::path tree = work_.path() / ("tree-" + version);
        Result unpacked = run("dpkg-deb -R " + quoted(deb) + " " + quoted(tree));
        EXPECT_EQ(unpacked.status, 0) << unpacked.output;
        change(tree / "usr" / "lib" / "orvessa-desktop");
        Result control = run("sed -i 's/^Version: .*/Version: " + version + "/' " + quoted(tree / "DEBIAN" / "control") +
                             " && cd " + quoted(tree) +
                             " && find usr -type f -print0 | sort -z | xargs -0 md5sum > DEBIAN/md5sums");
        EXPECT_EQ(control.status, 0) << control.output;
        fs::path out = work_.path() / ("orvessa-desktop_" + version + "_amd64.deb");
        Result built = run("dpkg-deb --root-owner-group -Znone -b " + quoted(tree) + " " + quoted(out));
        EXPECT_EQ(built.status, 0) << built.output;
        return out;
    }
    // The next version: the other frontend build, and a backend with one more migration.
    fs::path build_newer_package() {
        fs::path frontend = build_other_frontend();
        return derive_package(*deb_, "0.1.1", [&](const fs::path& resource) {
            fs::remove_all(resource / "frontend");
            fs::copy(frontend, resource / "frontend", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            run("chmod -R u=rwX,go=rX " + quoted(resource / "frontend"));
            test::write_file(resource / "backend" / "db" / "migrations" / NEW_MIGRATION / "migration.sql",
                             "CREATE TABLE \"PackageUpgradeCheck\" (\"id\" INTEGER PRIMARY KEY);\n");
            test::write_file(resource / "backend" / "commit.txt", "upgrade-check\n");
            run("chmod -R u=rwX,go=rX " + quoted(resource / "backend"));
        });
    }
    // Runs statements, one a line, in PostgreSQL's single-user mode as the account that owns the cluster (no server
    // may run), and returns the rows it printed, one "name = \"value\"" line each, in order.
    std::vector<std::string> single_user(const std::string& statements) {
        fs::path input = work_.path() / "statements.sql";
        test::write_file(input, statements);
        Result r = run(as_user(quoted(RESOURCE / "postgres" / "bin" / "postgres") + " --single -D " +
                               quoted(data() / "pgdata") + " orvessa < " + quoted(input)));
        std::vector<std::string> rows;
        std::istringstream lines(r.output);
        for (std::string line; std::getline(lines, line);) {
            auto first = line.find_first_not_of(" \t");
            if (first != std::string::npos && line.find(" = \"", first) != std::string::npos &&
                std::isdigit(static_cast<unsigned char>(line[first])))
                rows.push_back(line.substr(first));
            if (line.find("ERROR:") != std::string::npos) rows.push_back(line);
        }
        return rows;
    }
    // Counts the rows of the migration history that record the migration as applied.
    std::string applied_count(const std::string& migration) {
        auto rows = single_user("SELECT count(*) AS applied FROM _prisma_migrations WHERE migration_name = '" +
                                migration + "' AND finished_at IS NOT NULL AND rolled_back_at IS NULL;\n");
        std::smatch match;
        static const std::regex APPLIED(R"re(applied = "(\d+)")re");
        for (const auto& row : rows)
            if (std::regex_search(row, match, APPLIED)) return match[1].str();
        return "no answer";
    }
    // A command line run as the unprivileged account with the folders the shell was started with.
    std::string as_user(const std::string& command) const {
        return "setpriv --reuid=" + std::to_string(user_.first) + " --regid=" + std::to_string(user_.second) +
               " --clear-groups env HOME=" + quoted(home_) + " XDG_DATA_HOME=" + quoted(home_ / "share") +
               " XDG_CONFIG_HOME=" + quoted(home_ / "config") + " XDG_RUNTIME_DIR=" + quoted(home_ / "runtime") +
               " DESKTOP_USER_DATA= " + command;
    }

    test::TempDir work_;
    std::optional<fs::path> deb_;
    fs::path home_;
    std::pair<unsigned, unsigned> user_;
    test::FixedPortsTurn fixed_ports_;
    test::Xvfb xvfb_;
    bool installed_ = false;
    std::vector<std::uint32_t> tracked_;
};

// The fixed ports: the install adds them to the running kernel's list beside a reservation of the administrator's
// (which a sysctl.d file applied as it stands would drop), and removing the package takes back only what it
// added. In a container whose /proc/sys is read-only the install still succeeds and leaves the host's list alone.
TEST_F(PackageLifecycle, ReservesTheFixedPortsBesideOtherReservationsAndGivesThemBackAtPurge) {
    ReservedPortsAsFound restore;
    restore.set("40000-40001");

    install(*deb_);
    EXPECT_NE(test::read_file(SYSCTL_FILE).find("\nnet.ipv4.ip_local_reserved_ports = 47831-47832\n"), std::string::npos);
    EXPECT_EQ(reserved_ports(), "40000-40001,47831-47832");
    Result again = dpkg("-i '" + deb_->string() + "'");  // a reinstall adds nothing twice
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(reserved_ports(), "40000-40001,47831-47832");
    Result purged = dpkg("--purge orvessa-desktop");
    ASSERT_EQ(purged.status, 0) << purged.output;
    installed_ = false;
    EXPECT_FALSE(fs::exists(SYSCTL_FILE));
    EXPECT_EQ(reserved_ports(), "40000-40001");

    // Ports that were reserved before the install (by the administrator, or by this very suite) are not the
    // package's to take back.
    restore.set("40000-40001,47831-47832");
    install(*deb_);
    EXPECT_EQ(reserved_ports(), "40000-40001,47831-47832");
    Result kept = dpkg("--purge orvessa-desktop");
    ASSERT_EQ(kept.status, 0) << kept.output;
    installed_ = false;
    EXPECT_EQ(reserved_ports(), "40000-40001,47831-47832");
    EXPECT_FALSE(fs::exists("/var/lib/orvessa-desktop"));
    restore.set("40000-40001");

    // The same install where /proc/sys cannot be written.
    installed_ = true;
    Result contained = run("unshare -m sh -c 'mount --bind /proc/sys /proc/sys && mount -o remount,bind,ro /proc/sys"
                           " && dpkg -i \"$0\"' '" + deb_->string() + "'");
    ASSERT_EQ(contained.status, 0) << contained.output;
    EXPECT_TRUE(fs::exists(SYSCTL_FILE));
    EXPECT_EQ(reserved_ports(), "40000-40001");
}

TEST_F(PackageLifecycle, InstallRunUpgradeWhileRunningRestartIntoItPutOffTheNextAndRemoveKeepingTheUsersData) {
    auto made = std::chrono::steady_clock::now();
    fs::path newer = build_newer_package();
    ASSERT_TRUE(fs::exists(newer));
    std::cout << "[ figures  ] newer package (frontend build and derived package): " << seconds_since(made) << " s\n";

    install(*deb_);
    ASSERT_TRUE(fs::exists("/usr/bin/orvessa-desktop"));
    auto app = start();
    ASSERT_TRUE(app->wait_for_log("[frontend] GET /login", 240s)) << app->stderr_text();
    // The shipped defaults: the data folder and the key in the user's XDG folders.
    EXPECT_TRUE(fs::exists(data() / "pgdata" / "PG_VERSION"));
    EXPECT_TRUE(fs::exists(home_ / "config" / APP_ID / "secrets.key"));
    auto pids = test::child_pids(data());
    tracked_ = pids;
    ASSERT_EQ(pids.size(), 3u);
    const std::set<std::string> old_assets = static_assets(run("curl -s http://127.0.0.1:47831/login").output);
    ASSERT_FALSE(old_assets.empty());
    // Everything the old run started: its children and the web engine's helpers.
    std::vector<std::uint32_t> old_run = children_of(app->pid());
    old_run.insert(old_run.end(), pids.begin(), pids.end());

    // The upgrade under the running application.
    install(newer);
    const auto upgraded = std::chrono::steady_clock::now();
    EXPECT_EQ(run("dpkg-query -W -f='${Version}' orvessa-desktop").output, "0.1.1");
    EXPECT_EQ(test::exe_of(pids[2]), (RESOURCE / "postgres" / "bin" / "postgres").string() + " (deleted)");
    EXPECT_EQ(test::exe_of(pids[0]), (RESOURCE / "node" / "node").string() + " (deleted)");
    std::optional<unsigned long> prompt;
    test::wait_until([&] { return (prompt = app->find_window(PROMPT)).has_value(); }, 10s);
    ASSERT_TRUE(prompt.has_value()) << "no update prompt within 10 s of dpkg finishing\n" << app->stderr_text();
    std::cout << "[ figures  ] update prompt " << seconds_since(upgraded) << " s after dpkg finished\n";
    EXPECT_TRUE(test::contains(app->log_lines(), "nothing more is started from the installation until a restart"));
    // Nothing runs from the new files yet; the old run goes on as it was.
    EXPECT_EQ(programs_from_new_files(), std::vector<std::string>{});
    for (auto pid : pids) EXPECT_TRUE(test::pid_alive(pid)) << pid;
    EXPECT_FALSE(app->find_window("Varnholt Orvessa stopped").has_value()) << app->stderr_text();

    // Restart, which only a click chooses (the right-hand button; Later is the default).
    const std::size_t before_restart = app->log_lines().size();
    const auto pressed = std::chrono::steady_clock::now();
    app->click_bottom_row(*prompt, 0.75);
    std::optional<std::size_t> login_shown;
    ASSERT_TRUE(test::wait_until(
        [&] {
            auto lines = app->log_lines();
            auto started = line_index(lines, "[supervisor] desktop 0.1.0, backend upgrade-check", before_restart);
            if (started) login_shown = line_index(lines, "[frontend] GET /login", *started);
            return login_shown.has_value();
        },
        240s))
        << app->stderr_text();
    std::cout << "[ figures  ] restart into the new version: " << seconds_since(pressed)
              << " s from Restart to the login page\n";
    // The same process, now running the new program, in the same data folder.
    EXPECT_FALSE(app->wait_exit(0s).has_value()) << app->stderr_text();
    EXPECT_EQ(test::exe_of(app->pid()), (RESOURCE / "orvessa-desktop").string());
    auto lines = app->log_lines();
    EXPECT_TRUE(line_index(lines, "restarting to finish the update", before_restart).has_value());
    EXPECT_TRUE(line_index(lines, "applying " + NEW_MIGRATION, before_restart).has_value());
    EXPECT_FALSE(line_index(lines, "The files belonging to this database system", before_restart).has_value());
    // The snapshot the new version took before it touched the data: its size and time, from the log's stamps.
    auto copying = line_index(lines, "into the snapshot ", before_restart);
    auto complete = copying ? line_index(lines, " is complete: ", *copying) : std::nullopt;
    ASSERT_TRUE(complete.has_value());
    std::cout << "[ figures  ] snapshot before the new version: "
              << lines[*complete].substr(lines[*complete].find(" is complete: ") + 14) << " in "
              << log_stamp_ms(lines[*complete]) - log_stamp_ms(lines[*copying]) << " ms\n";
    // Nothing of the old run is left.
    EXPECT_TRUE(test::wait_until([&] {
        for (auto pid : old_run)
            if (test::pid_alive(pid)) return false;
        return true;
    }, 60s));
    for (auto pid : old_run) EXPECT_FALSE(test::pid_alive(pid)) << pid << " of the old run is left";
    EXPECT_EQ(programs_from_replaced_files(), std::vector<std::string>{});
    auto new_pids = test::child_pids(data());
    tracked_ = new_pids;
    ASSERT_EQ(new_pids.size(), 3u);
    // The new login page and everything it loads come from the new build.
    const std::set<std::string> new_assets = static_assets(run("curl -s http://127.0.0.1:47831/login").output);
    EXPECT_NE(new_assets, old_assets);
    EXPECT_TRUE(std::any_of(new_assets.begin(), new_assets.end(), [](auto& a) { return a.ends_with(".css"); }));
    EXPECT_TRUE(std::any_of(new_assets.begin(), new_assets.end(), [](auto& a) { return a.ends_with(".js"); }));
    for (const auto& asset : new_assets) EXPECT_EQ(http_status(asset), "200") << asset;

    // A second update while the new version runs, put off with Later (Escape, on the prompt): the run goes on, but a child that
    // ends is not started again from the changed files; the application stops with its dialog instead.
    fs::path third = derive_package(newer, "0.1.2", [](const fs::path& resource) {
        test::write_file(resource / "backend" / "commit.txt", "upgrade-check-2\n");
    });
    install(third);
    prompt.reset();
    test::wait_until([&] { return (prompt = app->find_window(PROMPT)).has_value(); }, 10s);
    ASSERT_TRUE(prompt.has_value()) << app->stderr_text();
    app->press_key(*prompt, "Escape");
    ASSERT_TRUE(app->wait_for_log("restart after the update put off", 60s)) << app->stderr_text();
    for (auto pid : new_pids) EXPECT_TRUE(test::pid_alive(pid)) << pid;
    EXPECT_EQ(http_status("/login"), "200");
    kill(static_cast<pid_t>(new_pids[1]), SIGKILL);
    std::optional<unsigned long> stopped;
    ASSERT_TRUE(test::wait_until([&] { return (stopped = app->find_window("Varnholt Orvessa stopped")).has_value(); },
                                 120s))
        << app->stderr_text();
    EXPECT_TRUE(app->wait_for_log("frontend exited (code 137); not restarting it from an updated installation", 10s));
    EXPECT_FALSE(test::contains(app->log_lines(), "frontend exited (code 137); starting it again"));
    EXPECT_EQ(programs_from_new_files(), std::vector<std::string>{});
    app->press_return(*stopped);
    auto code = app->wait_exit(120s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1) << app->stderr_text();
    for (auto pid : new_pids) EXPECT_FALSE(test::pid_alive(pid)) << pid;

    // The migration of the first upgrade was applied once, in the user's own cluster.
    EXPECT_EQ(applied_count(NEW_MIGRATION), "1");

    Result removed = dpkg("--purge orvessa-desktop");
    ASSERT_EQ(removed.status, 0) << removed.output;
    installed_ = false;
    for (const char* path : {"/usr/lib/orvessa-desktop", "/usr/bin/orvessa-desktop", "/usr/share/doc/orvessa-desktop",
                             "/usr/share/applications/com.varnholt.orvessa.desktop.desktop",
                             "/usr/share/metainfo/com.varnholt.orvessa.desktop.metainfo.xml",
                             "/usr/share/icons/hicolor/256x256/apps/com.varnholt.orvessa.desktop.png"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path << " is left after the purge";
    // The user's data outlives the package.
    EXPECT_TRUE(fs::exists(data() / "pgdata" / "PG_VERSION"));
    EXPECT_TRUE(fs::exists(data() / "secrets.json"));
    EXPECT_TRUE(fs::exists(home_ / "config" / APP_ID / "secrets.key"));
}

// The way back after an update whose migration fails: the start ends in the failed update's dialog with the first
// new migration applied, the log names the snapshot taken before the new version touched the data, the command puts
// that snapshot back exactly, and the older package, installed again, opens it.
TEST_F(PackageLifecycle, AFailedUpdateIsUndoneFromTheSnapshotAndTheOlderPackageOpensIt) {
    const std::string first = "29990101000000_restore_check_first";
    const std::string failing = "29990101000001_restore_check_fails";
    fs::path newer = derive_package(*deb_, "0.1.1", [&](const fs::path& resource) {
        fs::path migrations = resource / "backend" / "db" / "migrations";
        test::write_file(migrations / first / "migration.sql",
                         "ALTER TABLE \"tenants\" ADD COLUMN \"restore_check\" TEXT;\n"
                         "UPDATE \"tenants\" SET \"name\" = \"name\" || ' (changed)';\n");
        test::write_file(migrations / failing / "migration.sql",
                         "UPDATE \"tenants\" SET \"name\" = 'lost';\nSELECT 1/0;\n");
        test::write_file(resource / "backend" / "commit.txt", "restore-check\n");
        run("chmod -R u=rwX,go=rX " + quoted(resource / "backend"));
    });

    // The user's business data under the first version.
    install(*deb_);
    {
        auto app = start();
        ASSERT_TRUE(app->wait_for_log("[frontend] GET /login", 240s)) << app->stderr_text();
        ASSERT_EQ(app->close_normally(), "") << app->stderr_text();
    }
    auto written = single_user(
        "INSERT INTO \"tenants\" (\"id\", \"name\") VALUES ('00000000-0000-0000-0000-00000000000a', 'Ledger Ltd'), "
        "('00000000-0000-0000-0000-00000000000b', 'Öl & Söhne $HOME');\n");
    ASSERT_TRUE(written.empty()) << written.front();
    const std::string state_query =
        "SELECT \"id\", \"name\", \"created_at\" FROM \"tenants\" ORDER BY \"id\";\n"
        "SELECT \"id\", \"checksum\", \"migration_name\", \"finished_at\", \"rolled_back_at\", \"logs\", "
        "\"applied_steps_count\" FROM \"_prisma_migrations\" ORDER BY \"migration_name\", \"id\";\n"
        "SELECT string_agg(table_name || '.' || column_name, ',' ORDER BY table_name, column_name) AS columns "
        "FROM information_schema.columns WHERE table_schema = 'public';\n";
    const auto before = single_user(state_query);
    ASSERT_GE(before.size(), 6u);
    ASSERT_TRUE(test::contains(before, "Ledger Ltd"));

    // The update: its first migration commits, its second fails.
    install(newer);
    {
        auto app = start();
        std::optional<unsigned long> dialog;
        ASSERT_TRUE(test::wait_until(
            [&] { return (dialog = app->find_window("Varnholt Orvessa could not start")).has_value(); }, 240s))
            << app->stderr_text();
        EXPECT_TRUE(test::contains(app->log_lines(), "Database update " + failing + " failed: "));
        EXPECT_TRUE(test::contains(app->log_lines(), "--restore-snapshot"));
        app->press_return(*dialog);
        auto code = app->wait_exit(120s);
        ASSERT_TRUE(code.has_value()) << app->stderr_text();
        EXPECT_NE(*code, 0);
    }
    EXPECT_EQ(applied_count(first), "1");
    EXPECT_EQ(applied_count(failing), "0");
    EXPECT_TRUE(
        test::contains(single_user("SELECT \"name\" FROM \"tenants\" ORDER BY \"id\";\n"), "Ledger Ltd (changed)"));

    // The snapshot the log names is the one the command lists, and putting it back brings the first version's
    // database back exactly: rows, history and columns.
    std::string named;
    {
        static const std::regex BEFORE(R"(the snapshot (\S+) holds the database from before )");
        const std::string log = test::read_file(data() / "logs" / "desktop.log");
        for (auto it = std::sregex_iterator(log.begin(), log.end(), BEFORE); it != std::sregex_iterator(); ++it)
            named = (*it)[1].str();
    }
    ASSERT_FALSE(named.empty());
    Result listed = run(as_user("/usr/bin/orvessa-desktop --list-snapshots"));
    ASSERT_EQ(listed.status, 0) << listed.output;
    EXPECT_NE(listed.output.find(named), std::string::npos) << listed.output;
    Result restored = run(as_user("/usr/bin/orvessa-desktop --restore-snapshot '" + named + "'"));
    ASSERT_EQ(restored.status, 0) << restored.output;
    EXPECT_EQ(single_user(state_query), before);
    EXPECT_EQ(applied_count(first), "0");

    // The older package again, on the restored data.
    install(*deb_);
    EXPECT_EQ(run("dpkg-query -W -f='${Version}' orvessa-desktop").output, "0.1.0");
    {
        auto app = start();
        ASSERT_TRUE(app->wait_for_log("[frontend] GET /login", 240s)) << app->stderr_text();
        EXPECT_FALSE(app->find_window("Varnholt Orvessa could not start").has_value());
        EXPECT_EQ(app->close_normally(), "") << app->stderr_text();
    }
    EXPECT_EQ(single_user(state_query), before);
}

}  // namespace
}  // namespace orvessa
