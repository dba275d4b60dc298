// The database's listener check on Windows under Wine. Every program of a Wine prefix runs as one account, and Wine
// names no owning process for most sockets, so the Windows side reads the owner from the Linux kernel's socket tables
// there. A listener of another Linux account (python3 run through runuser, as root) stands in for another user's
// program: it gets not even the startup packet. The same listener run by this account is talked to, password
// included, so the check is what keeps the password back.
#include <gtest/gtest.h>

#include <fstream>

#include "postgres/pg_support.h"

namespace orvessa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A listener on 127.0.0.1:port that writes whatever a client sends into `received`; python3 for Linux, started
// from here as Wine starts any Linux program.
constexpr const char* LISTENER = R"(
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(4)
s.settimeout(60)
c, _ = s.accept()
c.settimeout(3)
data = b""
try:
    while len(data) < 65536:
        part = c.recv(65536)
        if not part: break
        data += part
except OSError:
    pass
open(sys.argv[2], "wb").write(data)
)";

// This Wine prefix's Linux account.
std::optional<std::uint32_t> linux_uid() {
    std::ifstream in("Z:\\proc\\self\\status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("Uid:")) return static_cast<std::uint32_t>(std::strtoul(line.c_str() + 4, nullptr, 10));
    return std::nullopt;
}

struct Heard {
    ConnectError error;
    std::string received;
};

// What the client made of a listener run by `account` (nothing: this one), and what the listener heard.
Heard connect_to_listener(const std::optional<std::string>& account) {
    const std::uint16_t port = test::free_port();
    const std::string unix_received = "/tmp/orvessa-listener-" + std::to_string(port);
    std::vector<std::string> arguments{"-c", LISTENER, std::to_string(port), unix_received};
    fs::path program = "Z:\\usr\\bin\\python3";
    if (account) {
        arguments.insert(arguments.begin(), {"-u", *account, "--", "/usr/bin/python3"});
        program = "Z:\\usr\\sbin\\runuser";
    }
    auto listener = launch_and_watch(Command{program, arguments, std::nullopt, {}}, nullptr, "listener");
    if (!listener) return {ConnectError{"the listener did not start: " + listener.error()}, ""};
    if (!test::wait_until([&] { return test::someone_listens(port); }, 30s)) {
        kill_tree_if_running(*listener->record, listener->pid);
        return {ConnectError{"the listener never listened"}, ""};
    }
    auto opened = open_connection(port, "the-superuser-password", MAINTENANCE_DATABASE);
    Heard heard{opened ? ConnectError{"connected"} : opened.error(), ""};
    if (!wait_for_exit(*listener->record, 90s)) kill_tree_if_running(*listener->record, listener->pid);
    heard.received = test::read_file("Z:" + unix_received);
    std::error_code ec;
    fs::remove("Z:" + unix_received, ec);
    return heard;
}

TEST(WinDatabaseListener, AnotherAccountsListenerGetsNothingAndOurOwnIsTalkedTo) {
    auto uid = linux_uid();
    ASSERT_TRUE(uid) << "the prefix's Linux account cannot be read";
    ASSERT_EQ(*uid, 0u) << "runs a listener as another account through runuser: run the Windows tests as root";
    Heard foreign = connect_to_listener(std::string("orvessa-test"));
    EXPECT_TRUE(foreign.error.foreign_listener) << foreign.error.text;
    EXPECT_NE(foreign.error.text.find("is held by a program of another user on 127.0.0.1."), std::string::npos)
        << foreign.error.text;
    EXPECT_EQ(foreign.received, "") << "not even the startup packet";

    Heard ours = connect_to_listener(std::nullopt);
    EXPECT_FALSE(ours.error.foreign_listener) << ours.error.text;
    EXPECT_NE(ours.received.find("varnholt"), std::string::npos)
        << "the startup packet reached our own listener; the client said: " << ours.error.text;
}

}  // namespace
}  // namespace orvessa
