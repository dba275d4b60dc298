/*
 * Works with TCP on the IPv4 loopback address: tests whether a port can be listened on, has the
 * kernel pick a free one, and finds out whether the server on a port belongs to the current user.
 * That last check connects first, then looks up both ends of the live connection in the kernel's
 * socket rows, so the socket stays open until the lookup is done.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/file.h"
#include "platform/net.h"
#include "platform/net_common.h"
#include "platform/posix/errno_text.h"
#include "platform/text.h"

namespace orvessa::platform {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

UniqueFd tcp_socket(bool nonblocking) {
    int type = SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0);
    return UniqueFd(::socket(AF_INET, type, 0));
}

// Lets a bind succeed while old connections on the port linger in TIME_WAIT; it has to be set
// before the bind.
void reuse_address(int fd) {
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

// Waits for a non-blocking connect to finish; true when it connected.
bool finish_connect(int fd, std::chrono::milliseconds timeout) {
    // A fixed deadline, so that polls restarted after a signal share one timeout instead of
    // starting it anew.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        pollfd p{fd, POLLOUT, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        // Writable only means that the attempt is over; SO_ERROR tells whether it succeeded or,
        // say, was refused.
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
        return err == 0;
    }
}

// The socket address structures are this side's own; the endpoint they become is shared.
net_common::Endpoint endpoint_of(const sockaddr_storage& storage) {
    if (storage.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
        return net_common::v4_endpoint(&in.sin_addr.s_addr, ntohs(in.sin_port));
    }
    if (storage.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
        return net_common::v6_endpoint(&in6.sin6_addr, ntohs(in6.sin6_port));
    }
    return {};
}

}  // namespace

// Gives unknown when the socket has no peer to name, and unchecked when the kernel's rows cannot
// be had, so a caller can tell the two apart.
PeerOwner loopback_peer_owner(int socket) {
    sockaddr_storage mine{}, theirs{};
    socklen_t mine_length = sizeof mine, theirs_length = sizeof theirs;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&mine), &mine_length) != 0 ||
        ::getpeername(socket, reinterpret_cast<sockaddr*>(&theirs), &theirs_length) != 0)
        return PeerOwner::unknown;
    const auto me = static_cast<std::uint32_t>(::getuid());
    auto rows = net_common::kernel_socket_rows("");
    if (!rows) return PeerOwner::unchecked;
    // The peer's address goes first: seen from the server's socket, theirs is the local end and
    // mine the remote one.
    return net_common::server_side_owner(*rows, endpoint_of(theirs), endpoint_of(mine),
                                         [me](std::uint32_t uid) { return uid == me; });
}

bool wait_for_socket(int socket, bool writable, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        pollfd p{socket, static_cast<short>(writable ? POLLOUT : POLLIN), 0};
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        // An error or hang-up also makes poll return above zero, so true does not promise that the
        // next read or write succeeds.
        return rc > 0;
    }
}

// The answer holds only for this moment: the socket closes on return, and another process can then
// take the port.
bool port_is_free(std::uint16_t port) {
    UniqueFd fd = tcp_socket(false);
    if (!fd.valid()) return false;
    reuse_address(fd.get());
    sockaddr_in addr = loopback(port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    return ::listen(fd.get(), 1) == 0;
}

Expected<std::uint16_t> pick_free_port() {
    UniqueFd fd = tcp_socket(false);
    if (!fd.valid()) return fail(errno_text(errno));
    // Port 0 makes the kernel choose at the bind; getsockname reads the choice back.
    sockaddr_in addr = loopback(0);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(errno_text(errno));
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) return fail(errno_text(errno));
    return ntohs(bound.sin_port);
}

PeerOwner probe_port(std::uint16_t port, std::chrono::milliseconds timeout, std::optional<std::uint16_t> local_port) {
    UniqueFd fd = tcp_socket(true);
    if (!fd.valid()) return PeerOwner::unknown;
    if (local_port) {
        reuse_address(fd.get());
        sockaddr_in local = loopback(*local_port);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return PeerOwner::unknown;
    }
    sockaddr_in addr = loopback(port);
    int rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc != 0) {
        // An interrupted connect goes on in the background like one in progress, so both are
        // waited for rather than called again.
        if (errno != EINPROGRESS && errno != EINTR) return PeerOwner::unknown;
        if (!finish_connect(fd.get(), timeout)) return PeerOwner::unknown;
    }
    sockaddr_storage mine{};
    socklen_t len = sizeof mine;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&mine), &len) != 0) return PeerOwner::unknown;
    // On loopback, a socket whose own port equals the target can connect to itself when nobody
    // listens there; no server has answered then.
    if (net_common::met_itself(endpoint_of(mine), port)) return PeerOwner::unknown;
    return loopback_peer_owner(fd.get());
}

}  // namespace orvessa::platform
