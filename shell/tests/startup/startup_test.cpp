/*
 * Checks three pieces of the shell's startup: the message for a service that exited, the search
 * for a free port, and the lock that gives a data folder to one shell at a time. The port and lock
 * tests use real sockets and files, and go from the free state to the taken one, so their steps
 * depend on order.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "desktop/startup.h"
#include "test_support.h"

namespace orvessa {
namespace {

TEST(Startup, ExitMessageNamesTheServiceAndTheCode) {
    EXPECT_EQ(exit_message("backend", 137), "The backend exited unexpectedly (code 137).");
    EXPECT_EQ(exit_message("frontend", -1073741510), "The frontend exited unexpectedly (code -1073741510).");
    // A missing exit code is written as "none", so it can't be mistaken for code 0.
    EXPECT_EQ(exit_message("database", std::nullopt), "The database exited unexpectedly (code none).");
}

TEST(Startup, PortChecksSeeAListenerAndPickAFreePort) {
    auto port = pick_free_port();
    ASSERT_TRUE(port.has_value()) << port.error();
    EXPECT_NE(*port, 0);
    EXPECT_TRUE(port_is_free(*port));
    EXPECT_TRUE(ensure_port_free("frontend", *port).has_value());

    // Binding the same port also shows that the checks above released it: a probe socket left
    // listening would make this bind fail.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(*port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(s, 1), 0);
    EXPECT_FALSE(port_is_free(*port));
    EXPECT_EQ(ensure_port_free("backend", *port).error(),
              "Port " + std::to_string(*port) + " needed by the backend is already in use on 127.0.0.1.");
    close(s);
}

// The first step that writes: the data folder is made and locked, and a second shell on it is turned away
// with its message whatever else differs between the two.
TEST(Startup, TheDataFolderIsMadeAndHeldByOneShell) {
    test::TempDir tmp;
    const std::filesystem::path data = tmp.path() / "nested" / "data";
    // Both states live in one process, so the lock has to conflict between two holders there too,
    // not just between processes.
    ShellState first, second;
    ASSERT_TRUE(hold_data_folder(first, data));
    EXPECT_TRUE(std::filesystem::is_directory(data));
    EXPECT_TRUE(std::filesystem::exists(data / DATA_FOLDER_LOCK));
    auto refused = hold_data_folder(second, data);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The data folder " + data.string() + " is in use by another running Varnholt Orvessa.");
    // Giving up the lock is enough to free the folder, and the state refused before can then take
    // it.
    first.data_folder_lock.reset();
    EXPECT_TRUE(hold_data_folder(second, data));
}

}  // namespace
}  // namespace orvessa
