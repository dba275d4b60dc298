#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/file.h"
#include "platform/net.h"
#include "platform/text.h"

namespace orvessa::platform {

namespace {

std::string errno_text(int err) { return error_text_of(std::error_code(err, std::generic_category())); }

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

void reuse_address(int fd) {
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

// Waits for a non-blocking connect to finish; true when it connected.
bool finish_connect(int fd, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        pollfd p{fd, POLLOUT, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
        return err == 0;
    }
}

}  // namespace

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
    sockaddr_in addr = loopback(0);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(errno_text(errno));
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) return fail(errno_text(errno));
    return ntohs(bound.sin_port);
}

bool probe_port_ready(std::uint16_t port, std::chrono::milliseconds timeout) {
    return probe_port_ready_from(port, std::nullopt, timeout);
}

bool probe_port_ready_from(std::uint16_t port, std::optional<std::uint16_t> local_port,
                           std::chrono::milliseconds timeout) {
    UniqueFd fd = tcp_socket(true);
    if (!fd.valid()) return false;
    if (local_port) {
        reuse_address(fd.get());
        sockaddr_in local = loopback(*local_port);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
    }
    sockaddr_in addr = loopback(port);
    int rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc != 0) {
        if (errno != EINPROGRESS && errno != EINTR) return false;
        if (!finish_connect(fd.get(), timeout)) return false;
    }
    // With nothing listening, a connect to a port in the ephemeral range can pick that very port as its own
    // end and meet itself. That is not a server.
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&mine), &len) != 0) return false;
    bool self = mine.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(mine.sin_port) == port;
    return !self;
}

}  // namespace orvessa::platform
