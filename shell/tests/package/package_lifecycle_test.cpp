// The package's real life cycle on this machine, as root with dpkg: install, start from /usr/bin as the unprivileged
// account, upgrade to a newer package (one more migration) while the application runs, start again, remove. Leaves
// the machine as it found it: it runs only where the package is not installed, and purges it in every outcome.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <iostream>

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

bool package_installed() {
    return run("dpkg-query -W -f='${Status}' orvessa-desktop").output.find("install ok installed") != std::string::npos;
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
    void close(ShellRun& run) {
        auto window = run.find_window("Varnholt Orvessa");
        ASSERT_TRUE(window.has_value());
        run.close_window(*window);
        auto code = run.wait_exit(120s);
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, 0) << run.stderr_text();
    }
    // The newer package: the same build with a higher version and a backend holding one more migration.
    fs::path build_newer_package() {
        fs::path apps = work_.path() / "apps";
        fs::create_directories(apps);
        fs::copy(PROJECT / "build" / "backend", apps / "backend", fs::copy_options::recursive);
        test::write_file(apps / "backend" / "db" / "migrations" / NEW_MIGRATION / "migration.sql",
                         "CREATE TABLE \"PackageUpgradeCheck\" (\"id\" INTEGER PRIMARY KEY);\n");
        test::write_file(apps / "backend" / "commit.txt", "upgrade-check\n");
        fs::create_directory_symlink(PROJECT / "build" / "frontend", apps / "frontend");
        fs::path dist = work_.path() / "dist";
        Result r = run("bash '" + (PROJECT / "scripts" / "package.sh").string() + "' --from-build '" +
                       ORVESSA_BINARY_DIR + "' --apps '" + apps.string() + "' --version 0.1.1 --output '" +
                       dist.string() + "'");
        EXPECT_EQ(r.status, 0) << r.output;
        return dist / "orvessa-desktop_0.1.1_amd64.deb";
    }

    test::TempDir work_;
    std::optional<fs::path> deb_;
    fs::path home_;
    std::pair<unsigned, unsigned> user_;
    test::Xvfb xvfb_;
    bool installed_ = false;
    std::vector<std::uint32_t> tracked_;
};

// The fixed ports: the install adds them to the running kernel's list beside a reservation of the administrator's
// (which a sysctl.d file applied as it stands would drop), and removing the package takes back only its own. In a
// container whose /proc/sys is read-only the install still succeeds and leaves the host's list alone.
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

    // The same install where /proc/sys cannot be written.
    installed_ = true;
    Result contained = run("unshare -m sh -c 'mount --bind /proc/sys /proc/sys && mount -o remount,bind,ro /proc/sys"
                           " && dpkg -i \"$0\"' '" + deb_->string() + "'");
    ASSERT_EQ(contained.status, 0) << contained.output;
    EXPECT_TRUE(fs::exists(SYSCTL_FILE));
    EXPECT_EQ(reserved_ports(), "40000-40001");
}

TEST_F(PackageLifecycle, InstallRunUpgradeWhileRunningRunAgainAndRemoveKeepingTheUsersData) {
    fs::path newer = build_newer_package();
    ASSERT_TRUE(fs::exists(newer));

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

    install(newer);
    EXPECT_EQ(run("dpkg-query -W -f='${Version}' orvessa-desktop").output, "0.1.1");
    // dpkg replaced the files under the running programs.
    EXPECT_EQ(test::exe_of(pids[2]), (RESOURCE / "postgres" / "bin" / "postgres").string() + " (deleted)");
    EXPECT_EQ(test::exe_of(pids[0]), (RESOURCE / "node" / "node").string() + " (deleted)");
    // The shell looks at its database every 5 seconds: give it a few looks at the replaced programs.
    std::this_thread::sleep_for(16s);
    EXPECT_FALSE(app->wait_exit(0s).has_value()) << app->stderr_text();
    EXPECT_FALSE(app->find_window("Varnholt Orvessa stopped").has_value()) << app->stderr_text();
    for (auto pid : pids) EXPECT_TRUE(test::pid_alive(pid)) << pid;
    EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:47831/login").output, "200");
    EXPECT_EQ(run("curl -s -o /dev/null http://127.0.0.1:47832/ && echo answers").output, "answers\n");
    close(*app);
    for (auto pid : pids) EXPECT_FALSE(test::pid_alive(pid)) << pid;

    // The next start runs the new programs: the new backend's migration is applied.
    auto next = start();
    ASSERT_TRUE(next->wait_for_log("[frontend] GET /login", 240s)) << next->stderr_text();
    auto lines = next->log_lines();
    EXPECT_TRUE(test::contains(lines, "[supervisor] desktop 0.1.0, backend upgrade-check"));
    EXPECT_TRUE(test::contains(lines, "applying " + NEW_MIGRATION));
    EXPECT_FALSE(test::contains(lines, "The files belonging to this database system"));
    tracked_ = test::child_pids(data());
    close(*next);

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

}  // namespace
}  // namespace orvessa
