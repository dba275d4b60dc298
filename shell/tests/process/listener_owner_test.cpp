// Listeners of another account: any local account may bind a loopback port before the shell's own server does.
// The database connection must not send it a byte (libpq 15 would answer its request for the password in clear
// text), and a child service must not take it for its ready program. The other account is the test account;
// these tests run as root so that a forked listener can become it.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>

#include "database/connection.h"
#include "supervision/child_service.h"
#include "supervision/run.h"
#include "support.h"

namespace orvessa::test {
namespace {

struct Account {
    uid_t uid;
    gid_t gid;
};

std::optional<Account> test_account() {
    const char* name = std::getenv("ORVESSA_TEST_USER");
    passwd* entry = getpwnam(name != nullptr ? name : "orvessa-test");
    if (entry == nullptr) return std::nullopt;
    return Account{entry->pw_uid, entry->pw_gid};
}

// Waits for the descriptor to become readable; false after the timeout.
bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

// A PostgreSQL impostor in a forked process: it listens on the port (IPv4 loopback, or every IPv6 and IPv4
// address), optionally as another account, answers a startup packet with a request for the password in clear
// text, and reports through a pipe every byte it received.
class FakeServer {
public:
    FakeServer(std::uint16_t port, std::optional<Account> as, bool dual_stack = false) {
        int ready[2], report[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) serve(port, as, dual_stack, ready[1], report[1]);  // never returns
        close(ready[1]);
        close(report[1]);
        report_ = report[0];
        char byte = 0;
        listening_ = readable(ready[0], 10000) && read(ready[0], &byte, 1) == 1 && byte == 'L';
        close(ready[0]);
    }
    ~FakeServer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (report_ >= 0) close(report_);
    }
    bool listening() const { return listening_; }

    // Everything the server received, once its one connection has ended (or nothing came within a while).
    std::string received() {
        std::string bytes;
        char buffer[4096];
        while (readable(report_, 15000)) {
            ssize_t n = read(report_, buffer, sizeof buffer);
            if (n <= 0) break;
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        return bytes;
    }

private:
    // The child: plain system calls and fixed buffers only.
    [[noreturn]] static void serve(std::uint16_t port, std::optional<Account> as, bool dual_stack, int ready,
                                   int report) {
        if (as && (setgroups(0, nullptr) != 0 || setgid(as->gid) != 0 || setuid(as->uid) != 0)) _exit(2);
        int listener = socket(dual_stack ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        int bound;
        if (dual_stack) {
            int off = 0;
            setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(port);
            address.sin6_addr = in6addr_any;
            bound = bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        } else {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bound = bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
        if (bound != 0 || listen(listener, 4) != 0) _exit(3);
        (void)!write(ready, "L", 1);
        if (!readable(listener, 20000)) _exit(0);
        int connection = accept(listener, nullptr, nullptr);
        static char received[65536];
        std::size_t size = 0;
        bool asked = false;
        while (size < sizeof received && readable(connection, 3000)) {
            ssize_t n = read(connection, received + size, sizeof received - size);
            if (n <= 0) break;
            size += static_cast<std::size_t>(n);
            if (asked) break;  // the answer to the request: all there is to learn
            if (size >= 8) {
                // AuthenticationCleartextPassword.
                const char request[] = {'R', 0, 0, 0, 8, 0, 0, 0, 3};
                (void)!write(connection, request, sizeof request);
                asked = true;
            }
        }
        (void)!write(report, received, size);
        _exit(0);
    }

    pid_t pid_ = -1;
    int report_ = -1;
    bool listening_ = false;
};

class ListenerOwnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another account";
        account = test_account();
        if (!account) GTEST_SKIP() << "the test account does not exist (scripts/install.sh makes it)";
        port = free_port();
        ASSERT_NE(port, 0);
    }
    std::optional<Account> account;
    std::uint16_t port = 0;
};

TEST_F(ListenerOwnerTest, TheDatabasePasswordNeverReachesAnotherAccountsListener) {
    FakeServer impostor(port, account);
    ASSERT_TRUE(impostor.listening());
    auto opened = open_connection(port, "the-superuser-password", MAINTENANCE_DATABASE);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().foreign_listener);
    EXPECT_EQ(opened.error().text,
              "Port " + std::to_string(port) + " needed by the database is held by a program of another user on "
                                               "127.0.0.1.");
    EXPECT_EQ(impostor.received(), "") << "not even the startup packet";
}

// The same impostor run by this user: the client sends it everything, the password included. So the impostor
// does what the test above needs of it, and the check is what keeps the password back.
TEST_F(ListenerOwnerTest, AListenerOfThisUserIsTalkedTo) {
    FakeServer ours(port, std::nullopt);
    ASSERT_TRUE(ours.listening());
    auto opened = open_connection(port, "the-superuser-password", MAINTENANCE_DATABASE);
    ASSERT_FALSE(opened);
    EXPECT_FALSE(opened.error().foreign_listener) << opened.error().text;
    EXPECT_NE(ours.received().find("the-superuser-password"), std::string::npos);
}

TEST_F(ListenerOwnerTest, ProbesTellWhoseListenerAnswers) {
    struct Case {
        const char* what;
        bool foreign;
        bool dual_stack;
        platform::PeerOwner expected;
    };
    for (const Case& c : {Case{"ours, IPv4", false, false, platform::PeerOwner::this_user},
                          Case{"ours, dual stack", false, true, platform::PeerOwner::this_user},
                          Case{"another account's, IPv4", true, false, platform::PeerOwner::other_user},
                          Case{"another account's, dual stack", true, true, platform::PeerOwner::other_user}}) {
        std::uint16_t p = free_port();
        FakeServer server(p, c.foreign ? account : std::nullopt, c.dual_stack);
        ASSERT_TRUE(server.listening()) << c.what;
        EXPECT_EQ(platform::probe_port(p, 1000ms), c.expected) << c.what;
    }
}

// A "backend" that runs the test helper with the given actions.
std::shared_ptr<ChildService> backend_service(const TempDir& dir, const QuietLog& log, std::uint16_t port,
                                              std::vector<std::string> actions) {
    ChildServiceConfig config;
    config.name = "backend";
    config.program = HELPER;
    config.arguments = std::move(actions);
    config.working_directory = dir.path();
    config.port = port;
    config.logger = log.logger;
    config.run_dir = dir / "run";
    return std::make_shared<ChildService>(std::move(config));
}

TEST_F(ListenerOwnerTest, AChildServiceRefusesAPortHeldByAnotherAccount) {
    FakeServer squatter(port, account);
    ASSERT_TRUE(squatter.listening());
    TempDir dir;
    QuietLog log;
    Sweeper sweeper;
    auto service = backend_service(dir, log, port, {"forever"});
    auto started = service->start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Port " + std::to_string(port) +
                                   " needed by the backend is held by a program of another user on 127.0.0.1.");
    // The service gave up at once and ended its own program.
    auto process = service->current_process();
    ASSERT_TRUE(process);
    sweeper.add(process->pid);
    EXPECT_TRUE(wait_for_exit(*process->record, 30s));
    (void)service->stop();
}

// Runs only inside SocketTablesThatCannotBeRead, where this process's /proc/net is an empty folder: a program
// of this user answers on the port, but whose it is can never be read.
TEST(HiddenSocketTables, TheOwnerThatCannotBeCheckedIsSaidAtOnce) {
    if (std::getenv("ORVESSA_HIDDEN_SOCKET_TABLES") == nullptr) GTEST_SKIP() << "runs inside SocketTablesThatCannotBeRead";
    ASSERT_FALSE(std::filesystem::exists("/proc/net/tcp"));
    const std::uint16_t port = free_port();
    {
        FakeServer listener(port, std::nullopt);
        ASSERT_TRUE(listener.listening());
        auto db = open_connection(port, "password", "postgres");
        ASSERT_FALSE(db);
        EXPECT_TRUE(db.error().owner_unchecked);
        EXPECT_EQ(db.error().text, "The owner of the database's port " + std::to_string(port) +
                                       " on 127.0.0.1 could not be checked, because the system's socket tables "
                                       "cannot be read.");
    }

    TempDir dir;
    QuietLog log;
    Sweeper sweeper;
    // The child itself listens on its port, as a backend does.
    auto service = backend_service(dir, log, port, {"listen", std::to_string(port), "forever"});
    auto started = service->start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "The owner of port " + std::to_string(port) +
                                   " needed by the backend could not be checked, because the system's socket tables "
                                   "cannot be read.");
    auto process = service->current_process();
    ASSERT_TRUE(process);
    sweeper.add(process->pid);
    EXPECT_TRUE(wait_for_exit(*process->record, 30s));
    (void)service->stop();
    EXPECT_EQ(platform::probe_port(port, 1000ms), platform::PeerOwner::unknown);
}

TEST(SocketTablesThatCannotBeRead, PortOwnersAreReportedAsUnchecked) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hide the socket tables in a mount namespace";
    // The mount covers /proc/<pid>/net of the shell that execs this test program, so that /proc/net (which is
    // /proc/self/net) of the test program, and of no other process, is an empty folder.
    QuietLog log;
    Command hidden{"unshare",
                   {"--mount", "--propagation", "private", "/bin/sh", "-c",
                    "mount -t tmpfs none \"/proc/$$/net\" && exec \"$0\" "
                    "--gtest_filter=HiddenSocketTables.TheOwnerThatCannotBeCheckedIsSaidAtOnce",
                    std::filesystem::read_symlink("/proc/self/exe").string()},
                   std::nullopt,
                   {{"ORVESSA_HIDDEN_SOCKET_TABLES", "1"}}};
    auto ran = run_to_completion(hidden, "test", "The test under hidden socket tables", log.logger);
    EXPECT_TRUE(ran) << ran.error() << "\n" << log.text();
    EXPECT_TRUE(log.has("[  PASSED  ] 1 test")) << log.text();
}

}  // namespace
}  // namespace orvessa::test
