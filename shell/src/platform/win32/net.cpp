#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/net.h"
#include "platform/net_common.h"
#include "platform/win32/user.h"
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

// The socket address structures are this side's own; the endpoint they become is shared.
std::optional<net_common::Endpoint> endpoint_of(const sockaddr_storage& storage) {
    if (storage.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
        return net_common::v4_endpoint(&in.sin_addr.s_addr, ::ntohs(in.sin_port));
    }
    if (storage.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
        return net_common::v6_endpoint(&in6.sin6_addr, ::ntohs(in6.sin6_port));
    }
    return std::nullopt;
}

// One table of the system's TCP sockets with their owning processes; empty when it cannot be read.
std::vector<unsigned char> tcp_table(ULONG family) {
    std::vector<unsigned char> buffer;
    DWORD size = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {  // the table can grow between the two calls
        DWORD rc = ::GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, family,
                                         TCP_TABLE_OWNER_PID_ALL, 0);
        if (rc == NO_ERROR) return buffer;
        if (rc != ERROR_INSUFFICIENT_BUFFER) return {};
        buffer.resize(size);
    }
    return {};
}

net_common::RowState row_state(DWORD state) {
    switch (state) {
        case MIB_TCP_STATE_ESTAB:
            return net_common::RowState::established;
        case MIB_TCP_STATE_SYN_RCVD:
            return net_common::RowState::syn_received;
        case MIB_TCP_STATE_LISTEN:
            return net_common::RowState::listening;
        default:
            return net_common::RowState::other;
    }
}

u_short host_port(DWORD network_port) { return ::ntohs(static_cast<u_short>(network_port)); }

// Both tables, with the owning process id as owner.
std::vector<net_common::SocketRow> tcp_rows() {
    std::vector<net_common::SocketRow> rows;
    std::vector<unsigned char> v4 = tcp_table(AF_INET);
    if (!v4.empty()) {
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID& r = table->table[i];
            rows.push_back({net_common::v4_endpoint(&r.dwLocalAddr, host_port(r.dwLocalPort)),
                            net_common::v4_endpoint(&r.dwRemoteAddr, host_port(r.dwRemotePort)), row_state(r.dwState),
                            r.dwOwningPid});
        }
    }
    std::vector<unsigned char> v6 = tcp_table(AF_INET6);
    if (!v6.empty()) {
        const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCP6ROW_OWNER_PID& r = table->table[i];
            rows.push_back({net_common::v6_endpoint(r.ucLocalAddr, host_port(r.dwLocalPort)),
                            net_common::v6_endpoint(r.ucRemoteAddr, host_port(r.dwRemotePort)), row_state(r.dwState),
                            r.dwOwningPid});
        }
    }
    return rows;
}

// Under Wine the tables list no owning process for most sockets (process id 0, a process that cannot be opened):
// Wine builds them from the Linux kernel's socket tables, which name the owning account instead. Those are read
// through Wine's view of the root folder and compared with the account that runs this Wine prefix (the one
// whose server answers for /proc/self).
bool running_under_wine() {
    static const bool wine = [] {
        HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return wine;
}

std::optional<std::uint32_t> wine_account() {
    std::ifstream in("Z:\\proc\\self\\status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("Uid:")) return static_cast<std::uint32_t>(std::strtoul(line.c_str() + 4, nullptr, 10));
    return std::nullopt;
}

// A socket belongs to whoever runs the process that holds it; under Wine, to the account the kernel names.
PeerOwner server_side_owner(const net_common::Endpoint& theirs, const net_common::Endpoint& mine) {
    if (running_under_wine()) {
        auto me = wine_account();
        if (!me) return PeerOwner::unchecked;
        auto rows = net_common::kernel_socket_rows("Z:");
        if (!rows) return PeerOwner::unchecked;
        return net_common::server_side_owner(*rows, theirs, mine,
                                             [me = *me](std::uint32_t uid) { return uid == me; });
    }
    return net_common::server_side_owner(tcp_rows(), theirs, mine,
                                         [](std::uint32_t pid) { return win32::process_is_same_user(pid); });
}

}  // namespace

PeerOwner loopback_peer_owner(int socket) {
    const auto s = static_cast<SOCKET>(socket);
    sockaddr_storage mine{}, theirs{};
    int mine_length = sizeof mine, theirs_length = sizeof theirs;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&mine), &mine_length) != 0 ||
        ::getpeername(s, reinterpret_cast<sockaddr*>(&theirs), &theirs_length) != 0)
        return PeerOwner::unknown;
    auto their_end = endpoint_of(theirs);
    auto my_end = endpoint_of(mine);
    if (!their_end || !my_end) return PeerOwner::unknown;
    return server_side_owner(*their_end, *my_end);
}

bool wait_for_socket(int socket, bool writable, std::chrono::milliseconds timeout) {
    const auto s = static_cast<SOCKET>(socket);
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv{};
    tv.tv_sec = static_cast<long>(timeout.count() / 1000);
    tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
    int rc = writable ? ::select(0, nullptr, &set, nullptr, &tv) : ::select(0, &set, nullptr, nullptr, &tv);
    return rc > 0;
}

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

PeerOwner probe_port(std::uint16_t port, std::chrono::milliseconds timeout, std::optional<std::uint16_t> local_port) {
    Socket s;
    if (!s.valid()) return PeerOwner::unknown;
    u_long nonblocking = 1;
    if (::ioctlsocket(s.get(), FIONBIO, &nonblocking) != 0) return PeerOwner::unknown;
    if (local_port) {
        BOOL on = TRUE;
        ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
        sockaddr_in local = loopback(*local_port);
        if (::bind(s.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return PeerOwner::unknown;
    }
    sockaddr_in addr = loopback(port);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (::WSAGetLastError() != WSAEWOULDBLOCK) return PeerOwner::unknown;
        if (!finish_connect(s.get(), timeout)) return PeerOwner::unknown;
    }
    sockaddr_storage mine{};
    int len = sizeof mine;
    if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&mine), &len) != 0) return PeerOwner::unknown;
    auto my_end = endpoint_of(mine);
    if (!my_end || net_common::met_itself(*my_end, port)) return PeerOwner::unknown;
    return loopback_peer_owner(static_cast<int>(s.get()));
}

}  // namespace orvessa::platform
