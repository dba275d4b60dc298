#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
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

// An address as the kernel's socket tables print it: IPv4 addresses as IPv4-mapped IPv6 ones, so that a
// connection accepted by a dual-stack listener (listed in tcp6) compares equal to our IPv4 end of it.
using Address = std::array<unsigned char, 16>;

struct Endpoint {
    Address address{};
    std::uint16_t port = 0;
    bool operator==(const Endpoint&) const = default;
};

Address mapped_v4(const void* network_order_bytes) {
    Address a{};
    a[10] = 0xff;
    a[11] = 0xff;
    std::memcpy(a.data() + 12, network_order_bytes, 4);
    return a;
}

std::optional<std::uint32_t> parse_hex32(std::string_view text) {
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "0100007F:1F90" (tcp) or "0000000000000000FFFF00000100007F:1F90" (tcp6). The kernel prints each 32-bit word
// of the address as the number it is in this machine's byte order, so copying the number back restores the
// bytes in network order on any machine.
std::optional<Endpoint> parse_endpoint(std::string_view text) {
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view hex = text.substr(0, colon);
    auto port = parse_hex32(text.substr(colon + 1));
    if (!port || *port > 0xFFFF || (hex.size() != 8 && hex.size() != 32)) return std::nullopt;
    std::array<std::uint32_t, 4> words{};
    for (std::size_t i = 0; i < hex.size() / 8; ++i) {
        auto word = parse_hex32(hex.substr(i * 8, 8));
        if (!word) return std::nullopt;
        words[i] = *word;
    }
    Endpoint endpoint;
    endpoint.port = static_cast<std::uint16_t>(*port);
    if (hex.size() == 8) endpoint.address = mapped_v4(&words[0]);
    else std::memcpy(endpoint.address.data(), words.data(), 16);
    return endpoint;
}

Endpoint endpoint_of(const sockaddr_storage& storage) {
    Endpoint endpoint;
    if (storage.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
        endpoint.address = mapped_v4(&in.sin_addr.s_addr);
        endpoint.port = ntohs(in.sin_port);
    } else if (storage.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
        std::memcpy(endpoint.address.data(), &in6.sin6_addr, 16);
        endpoint.port = ntohs(in6.sin6_port);
    }
    return endpoint;
}

// Socket states of the tables. An accepted connection is listed as SYN_RECV until the handshake's last step
// arrives (owner: its listener's), then ESTABLISHED, owned by the listener's account. Once its program has
// closed it (FIN_WAIT, TIME_WAIT) it may be listed with owner 0, which tells nothing.
constexpr unsigned TCP_ESTABLISHED_STATE = 0x01;
constexpr unsigned TCP_SYN_RECV_STATE = 0x03;
constexpr unsigned TCP_LISTEN_STATE = 0x0A;

// The unspecified address, as IPv6 "::" or as IPv4 "0.0.0.0" mapped.
bool is_any_address(const Address& a) {
    static const Address v6_any{};
    static const Address v4_any = [] {
        std::uint32_t zero = 0;
        return mapped_v4(&zero);
    }();
    return a == v6_any || a == v4_any;
}

// The whole of a socket table (close-on-exec like every descriptor of the shell); false with errno set.
bool read_table(const char* path, std::string& text) {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// The owner of the server's end of the connection from `mine` to `theirs`: the accepted socket itself while it
// is listed in a state that tells, else the listeners that could have accepted it (a server that closed the
// connection at once). Any listener of another account there counts against it.
PeerOwner server_side_owner(const Endpoint& theirs, const Endpoint& mine) {
    const auto me = static_cast<std::uint32_t>(::getuid());
    bool own_listener = false, foreign_listener = false;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::string text;
        if (!read_table(table, text)) {
            // A kernel without IPv6 has no tcp6 table, and then no dual-stack listener either.
            if (errno == ENOENT && std::string_view(table).ends_with('6')) continue;
            return PeerOwner::unchecked;
        }
        std::istringstream in(text);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            // sl local remote st tx:rx tr:when retrnsmt uid ...
            std::array<std::string_view, 8> fields{};
            std::string_view rest(line);
            std::size_t count = 0;
            while (count < fields.size()) {
                std::size_t start = rest.find_first_not_of(' ');
                if (start == std::string_view::npos) break;
                rest.remove_prefix(start);
                std::size_t end = rest.find(' ');
                fields[count++] = rest.substr(0, end);
                if (end == std::string_view::npos) break;
                rest.remove_prefix(end);
            }
            if (count < fields.size()) continue;
            auto local = parse_endpoint(fields[1]);
            auto remote = parse_endpoint(fields[2]);
            auto state = parse_hex32(fields[3]);
            std::uint32_t uid = 0;
            auto [end, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
            if (!local || !remote || !state || ec != std::errc() || end != fields[7].data() + fields[7].size())
                continue;
            if (*local == theirs && *remote == mine &&
                (*state == TCP_ESTABLISHED_STATE || *state == TCP_SYN_RECV_STATE))
                return uid == me ? PeerOwner::this_user : PeerOwner::other_user;
            if (*state == TCP_LISTEN_STATE && local->port == theirs.port &&
                (local->address == theirs.address || is_any_address(local->address)))
                (uid == me ? own_listener : foreign_listener) = true;
        }
    }
    if (foreign_listener) return PeerOwner::other_user;
    return own_listener ? PeerOwner::this_user : PeerOwner::unknown;
}

}  // namespace

PeerOwner loopback_peer_owner(int socket) {
    sockaddr_storage mine{}, theirs{};
    socklen_t mine_length = sizeof mine, theirs_length = sizeof theirs;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&mine), &mine_length) != 0 ||
        ::getpeername(socket, reinterpret_cast<sockaddr*>(&theirs), &theirs_length) != 0)
        return PeerOwner::unknown;
    return server_side_owner(endpoint_of(theirs), endpoint_of(mine));
}

bool wait_for_socket(int socket, bool writable, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        pollfd p{socket, static_cast<short>(writable ? POLLOUT : POLLIN), 0};
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        return rc > 0;
    }
}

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

PortProbe probe_port(std::uint16_t port, std::chrono::milliseconds timeout) {
    return probe_port_from(port, std::nullopt, timeout);
}

bool probe_port_ready(std::uint16_t port, std::chrono::milliseconds timeout) {
    return probe_port(port, timeout) == PortProbe::ours;
}

PortProbe probe_port_from(std::uint16_t port, std::optional<std::uint16_t> local_port,
                          std::chrono::milliseconds timeout) {
    UniqueFd fd = tcp_socket(true);
    if (!fd.valid()) return PortProbe::closed;
    if (local_port) {
        reuse_address(fd.get());
        sockaddr_in local = loopback(*local_port);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return PortProbe::closed;
    }
    sockaddr_in addr = loopback(port);
    int rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc != 0) {
        if (errno != EINPROGRESS && errno != EINTR) return PortProbe::closed;
        if (!finish_connect(fd.get(), timeout)) return PortProbe::closed;
    }
    // With nothing listening, a connect to a port in the ephemeral range can pick that very port as its own
    // end and meet itself. That is not a server.
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&mine), &len) != 0) return PortProbe::closed;
    bool self = mine.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(mine.sin_port) == port;
    if (self) return PortProbe::closed;
    switch (loopback_peer_owner(fd.get())) {
        case PeerOwner::this_user:
            return PortProbe::ours;
        case PeerOwner::other_user:
            return PortProbe::foreign;
        case PeerOwner::unchecked:
            return PortProbe::unchecked;
        case PeerOwner::unknown:
            break;
    }
    return PortProbe::closed;
}

}  // namespace orvessa::platform
