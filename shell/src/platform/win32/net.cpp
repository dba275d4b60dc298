#include <winsock2.h>
#include <ws2tcpip.h>


#include "platform/net.h"
#include "platform/win32/wide.h"

namespace orvessa::platform {

namespace {

// Winsock is started once for the life of the process.
bool winsock_ready() {
    static const bool ready = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

class Socket {
public:
    Socket() {
        if (winsock_ready())
            s_ = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    }
    ~Socket() {
        if (s_ != INVALID_SOCKET) ::closesocket(s_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    SOCKET get() const { return s_; }
    bool valid() const { return s_ != INVALID_SOCKET; }

private:
    SOCKET s_ = INVALID_SOCKET;
};

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = ::htons(port);
    addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    return addr;
}

std::string socket_error_text() { return win32::error_text(static_cast<DWORD>(::WSAGetLastError())); }

// Waits for a non-blocking connect to finish; true when it connected.
bool finish_connect(SOCKET s, std::chrono::milliseconds timeout) {
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval tv{};
    tv.tv_sec = static_cast<long>(timeout.count() / 1000);
    tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
    int rc = ::select(0, nullptr, &writable, &failed, &tv);
    if (rc <= 0 || FD_ISSET(s, &failed)) return false;
    int err = 0;
    int len = sizeof err;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) return false;
    return err == 0;
}

}  // namespace

// SO_EXCLUSIVEADDRUSE: on Windows SO_REUSEADDR would let the bind share a port someone listens on, which is the
// very thing this asks about. Connections of an ended server in TIME_WAIT do not block a listener here.
bool port_is_free(std::uint16_t port) {
    Socket s;
    if (!s.valid()) return false;
    BOOL on = TRUE;
    ::setsockopt(s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in addr = loopback(port);
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    return ::listen(s.get(), 1) == 0;
}

Expected<std::uint16_t> pick_free_port() {
    Socket s;
    if (!s.valid()) return fail(socket_error_text());
    sockaddr_in addr = loopback(0);
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(socket_error_text());
    sockaddr_in bound{};
    int len = sizeof bound;
    if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) return fail(socket_error_text());
    return ::ntohs(bound.sin_port);
}

bool probe_port_ready(std::uint16_t port, std::chrono::milliseconds timeout) {
    return probe_port_ready_from(port, std::nullopt, timeout);
}

bool probe_port_ready_from(std::uint16_t port, std::optional<std::uint16_t> local_port,
                           std::chrono::milliseconds timeout) {
    Socket s;
    if (!s.valid()) return false;
    u_long nonblocking = 1;
    if (::ioctlsocket(s.get(), FIONBIO, &nonblocking) != 0) return false;
    if (local_port) {
        BOOL on = TRUE;
        ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
        sockaddr_in local = loopback(*local_port);
        if (::bind(s.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
    }
    sockaddr_in addr = loopback(port);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (::WSAGetLastError() != WSAEWOULDBLOCK) return false;
        if (!finish_connect(s.get(), timeout)) return false;
    }
    // A socket bound to the port it connects to can meet itself; that is not a server.
    sockaddr_in mine{};
    int len = sizeof mine;
    if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&mine), &len) != 0) return false;
    bool self = mine.sin_addr.s_addr == ::htonl(INADDR_LOOPBACK) && ::ntohs(mine.sin_port) == port;
    return !self;
}

}  // namespace orvessa::platform
