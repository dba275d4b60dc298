// The Windows side of the folder lock, the loopback owner check and the host conversion, against the real system
// calls: byte-range locks on a real file, a real listener and the system's TCP tables.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "desktop/url.h"
#include "platform/idna.h"
#include "platform/instance.h"
#include "platform/net.h"
#include "test_support.h"

namespace orvessa {
namespace {

using namespace std::chrono_literals;

// Locks belong to a handle, so two acquisitions in one process meet as two processes would.
TEST(WinFolderLock, OneHolderAtATimeAndFreeAgainOnceDropped) {
    test::TempDir data;
    const auto file = data.path() / "instance.lock";
    {
        auto first = platform::FolderLock::acquire(file);
        ASSERT_TRUE(first) << first.error();
        EXPECT_TRUE(first->held());
        auto second = platform::FolderLock::acquire(file);
        ASSERT_TRUE(second) << second.error();
        EXPECT_FALSE(second->held());
        // The file stays readable for anything else that opens it (a scanner, a backup).
        EXPECT_TRUE(std::filesystem::exists(file));
        auto moved = std::move(*first);
        EXPECT_TRUE(moved.held());
        auto third = platform::FolderLock::acquire(file);
        ASSERT_TRUE(third) << third.error();
        EXPECT_FALSE(third->held());
    }
    auto again = platform::FolderLock::acquire(file);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->held());
}

TEST(WinFolderLock, AFileThatCannotBeMadeIsAnError) {
    test::TempDir data;
    auto missing = platform::FolderLock::acquire(data.path() / "no-such-folder" / "instance.lock");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("no-such-folder"), std::string::npos) << missing.error();
    std::filesystem::create_directories(data.path() / "taken.lock");
    EXPECT_FALSE(platform::FolderLock::acquire(data.path() / "taken.lock"));
}

// A listener of this process on 127.0.0.1, on a port the system picks.
class Listener {
public:
    Listener() {
        WSADATA data{};
        ::WSAStartup(MAKEWORD(2, 2), &data);
        s_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
        int len = sizeof addr;
        if (s_ == INVALID_SOCKET || ::bind(s_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(s_, 8) != 0 || ::getsockname(s_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ::ntohs(addr.sin_port);
    }
    ~Listener() { close(); }
    void close() {
        if (s_ != INVALID_SOCKET) ::closesocket(s_);
        s_ = INVALID_SOCKET;
    }
    std::uint16_t port() const { return port_; }
    SOCKET get() const { return s_; }

private:
    SOCKET s_ = INVALID_SOCKET;
    std::uint16_t port_ = 0;
};

TEST(WinLoopbackOwner, OurOwnListenerIsOursAndAClosedPortIsNot) {
    Listener listener;
    ASSERT_NE(listener.port(), 0);
    // A connection the server has accepted and holds, asked about directly.
    SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(client, INVALID_SOCKET);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    addr.sin_port = ::htons(listener.port());
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    SOCKET accepted = ::accept(listener.get(), nullptr, nullptr);
    ASSERT_NE(accepted, INVALID_SOCKET);
    EXPECT_EQ(platform::loopback_peer_owner(static_cast<int>(client)), platform::PeerOwner::this_user);
    EXPECT_TRUE(platform::wait_for_socket(static_cast<int>(client), true, 5000ms));
    EXPECT_FALSE(platform::wait_for_socket(static_cast<int>(client), false, 50ms));  // nothing sent yet
    ::send(accepted, "x", 1, 0);
    EXPECT_TRUE(platform::wait_for_socket(static_cast<int>(client), false, 5000ms));
    ::closesocket(accepted);
    ::closesocket(client);

    // The probe's connections are accepted by nobody: the listener alone tells the owner.
    EXPECT_EQ(platform::probe_port(listener.port(), 5000ms), platform::PeerOwner::this_user);

    const std::uint16_t port = listener.port();
    listener.close();
    EXPECT_EQ(platform::probe_port(port, 1000ms), platform::PeerOwner::unknown);
}

// Hosts that need the UTS #46 conversion are refused here rather than converted by other rules; plain ASCII
// hosts are untouched by that.
TEST(WinHosts, AsciiHostsParseAndInternationalOnesAreRefused) {
    auto plain = parse_url("https://Example.COM/path");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->host, "example.com");
    auto converted = platform::domain_to_ascii("b\xC3\xBC" "cher.example");
    ASSERT_FALSE(converted);
    EXPECT_NE(converted.error().find("host"), std::string::npos) << converted.error();
    EXPECT_FALSE(parse_url("https://b\xC3\xBC" "cher.example/"));
    EXPECT_FALSE(parse_url("https://xn--bcher-kva.example/"));
}

}  // namespace
}  // namespace orvessa
