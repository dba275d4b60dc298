// The data folder and the key folder seen from another account of the machine, with the real executable started
// under the test account from a session with a careless umask. Runs as root, to be both accounts.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "shell_run.h"
#include "test_support.h"

namespace orvessa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ShellRun;

const fs::path BUILD_DIR = fs::path(ORVESSA_PROJECT_DIR) / "build";
constexpr const char* APP_ID = "com.varnholt.orvessa.desktop";

// What `nobody` can do to each path: read it, list it (a folder), or change it. One line per thing allowed.
// runuser, not setpriv, which would leave root's capabilities to the account.
std::string what_another_account_can_do(const std::vector<fs::path>& paths, const fs::path& scratch) {
    fs::path list = scratch / "paths.txt";
    std::string text;
    for (const auto& p : paths) text += p.string() + "\n";
    test::write_file(list, text);
    fs::permissions(list, fs::perms::owner_read | fs::perms::others_read, fs::perm_options::replace);
    return test::run_command(
        "runuser -u nobody -- sh -c '"
        "while IFS= read -r p; do "
        "  if [ -d \"$p\" ]; then ls \"$p\" >/dev/null 2>&1 && echo \"lists $p\"; "
        "  elif [ -r \"$p\" ]; then echo \"reads $p\"; fi; "
        "  [ -w \"$p\" ] && echo \"changes $p\"; "
        "done' < '" + list.string() + "'");
}

// Every path under the folders, the folders themselves included, as root sees them.
std::vector<fs::path> everything_under(const std::vector<fs::path>& roots) {
    std::vector<fs::path> out;
    for (const auto& root : roots) {
        out.push_back(root);
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            out.push_back(it->path());
    }
    return out;
}

// Folders and files that the shell and its children made, wider than the user alone: the web engine's too
// (cookies, storage, cache), which must not rely on the data folder's own mode to stay the user's.
std::vector<std::string> wider_than_private(const fs::path& data) {
    std::vector<std::string> out;
    for (const auto& p : everything_under({data})) {
        auto relative = p.lexically_relative(data).string();
        struct stat info {};
        if (lstat(p.c_str(), &info) != 0 || S_ISLNK(info.st_mode) || S_ISSOCK(info.st_mode)) continue;
        if ((info.st_mode & 077) != 0) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
            out.push_back(relative + " " + mode);
        }
    }
    return out;
}

class PrivateData : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "looks through another account: root only";
        if (!fs::exists(BUILD_DIR / "backend" / "app.mjs") || !fs::exists(BUILD_DIR / "frontend" / "server.js"))
            GTEST_SKIP() << "the example apps are not built (npm run build:apps)";
        const char* account = std::getenv("ORVESSA_TEST_USER");
        passwd* pw = getpwnam(account && *account ? account : "orvessa-test");
        ASSERT_NE(pw, nullptr) << "the unprivileged test account is missing (scripts/install.sh makes it)";
        user_ = {pw->pw_uid, pw->pw_gid};  // before the next lookup reuses the record
        ASSERT_NE(getpwnam("nobody"), nullptr);
        // Open all the way down to the home folder: only the shell's own modes may keep the other account out.
        fs::permissions(work_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec,
                        fs::perm_options::replace);
        home_ = work_.path() / "home";
        fs::create_directories(home_);
        fs::permissions(home_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec,
                        fs::perm_options::replace);
    }
    void TearDown() override {
        for (const char* f : {"run/backend.pid", "run/frontend.pid", "pgdata/postmaster.pid"}) {
            std::ifstream in(data() / f);
            std::uint32_t pid = 0;
            if (in >> pid && test::pid_alive(pid)) kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }
    fs::path data() const { return home_ / "data"; }
    fs::path key_folder() const { return home_ / "config" / APP_ID; }
    std::unique_ptr<ShellRun> start(mode_t session_umask) {
        // The shell inherits the umask of the session that starts it.
        mode_t old_umask = umask(session_umask);
        auto run = std::make_unique<ShellRun>(home_, xvfb_.display(), std::vector<std::pair<std::string, std::string>>{},
                                              "orvessa-desktop", std::vector<std::string>{}, user_);
        umask(old_umask);
        return run;
    }

    test::TempDir work_;
    fs::path home_;
    std::pair<unsigned, unsigned> user_;
    test::FixedPortsTurn fixed_ports_;
    test::Xvfb xvfb_;
};

TEST_F(PrivateData, AnotherAccountCanNeitherReadNorListNorChangeAnythingWhateverTheUmask) {
    for (mode_t session_umask : {mode_t(000), mode_t(022)}) {
        SCOPED_TRACE("umask " + std::to_string(session_umask));
        fs::remove_all(home_ / "data");
        fs::remove_all(home_ / "config");
        auto run = start(session_umask);
        ASSERT_TRUE(run->wait_for_log("[frontend] GET /login", 240s)) << run->stderr_text();
        // Running: the children have written their logs, pid files, the database and the documents folder.
        ASSERT_TRUE(fs::exists(data() / "files"));
        ASSERT_TRUE(fs::exists(key_folder() / "secrets.key"));
        // The engine has made its storage by the time the login page has loaded.
        ASSERT_TRUE(test::wait_until([&] { return fs::exists(data() / "webview" / "data" / "cookies.sqlite"); },
                                     60s));
        auto paths = everything_under({data(), key_folder(), home_ / "share"});
        EXPECT_EQ(what_another_account_can_do(paths, work_.path()), "");
        EXPECT_EQ(wider_than_private(data()), std::vector<std::string>{});
        EXPECT_EQ(run->close_normally(), "") << run->stderr_text();
        EXPECT_EQ(what_another_account_can_do(everything_under({data(), key_folder()}), work_.path()), "");
        EXPECT_EQ(wider_than_private(data()), std::vector<std::string>{});
    }
}

TEST_F(PrivateData, ADataFolderThatAnEarlierVersionLeftOpenIsNarrowedOnceAndSaysSo) {
    // As an earlier version left it under umask 022: the folder and its log folder open to everyone.
    fs::create_directories(data() / "logs");
    const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec;
    for (const auto& folder : {data(), data() / "logs"}) {
        fs::permissions(folder, open, fs::perm_options::replace);
        ASSERT_EQ(chown(folder.c_str(), user_.first, user_.second), 0);
    }
    auto run = start(022);
    ASSERT_TRUE(run->wait_for_log("[frontend] GET /login", 240s)) << run->stderr_text();
    EXPECT_EQ(fs::status(data()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(what_another_account_can_do({data(), data() / "logs", data() / "logs" / "desktop.log"}, work_.path()),
              "");
    std::size_t said = 0;
    for (const auto& line : run->log_lines())
        if (line.find("[supervisor] The data folder " + data().string() +
                      " could be read by other accounts; it is now private to this user.") != std::string::npos)
            ++said;
    EXPECT_EQ(said, 1u);
    EXPECT_EQ(run->close_normally(), "") << run->stderr_text();
}

}  // namespace
}  // namespace orvessa
