#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstdlib>
#include <functional>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/net.h"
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

// One end of a TCP connection, as the IPv6 table would list it: an IPv4 address as an IPv4-mapped one, so that a
// connection accepted by a dual-stack listener compares equal to our IPv4 end of it.
struct Endpoint {
    unsigned char address[16]{};
    std::uint16_t port = 0;  // host order
    bool operator==(const Endpoint& other) const {
        return port == other.port && std::memcmp(address, other.address, 16) == 0;
    }
};

Endpoint v4_endpoint(DWORD network_address, DWORD network_port) {
    Endpoint e;
    e.address[10] = 0xff;
    e.address[11] = 0xff;
    std::memcpy(e.address + 12, &network_address, 4);
    e.port = ::ntohs(static_cast<u_short>(network_port));
    return e;
}

Endpoint v6_endpoint(const UCHAR (&network_address)[16], DWORD network_port) {
    Endpoint e;
    std::memcpy(e.address, network_address, 16);
    e.port = ::ntohs(static_cast<u_short>(network_port));
    return e;
}

std::optional<Endpoint> endpoint_of(const sockaddr_storage& storage) {
    if (storage.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
        return v4_endpoint(in.sin_addr.s_addr, in.sin_port);
    }
    if (storage.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
        Endpoint e;
        std::memcpy(e.address, &in6.sin6_addr, 16);
        e.port = ::ntohs(in6.sin6_port);
        return e;
    }
    return std::nullopt;
}

// The unspecified address, as IPv6 "::" or as IPv4 "0.0.0.0" mapped.
bool is_any_address(const Endpoint& e) {
    static const Endpoint v4_any = v4_endpoint(0, 0);
    static const unsigned char zero[16]{};
    return std::memcmp(e.address, zero, 16) == 0 || std::memcmp(e.address, v4_any.address, 16) == 0;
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

// One row of either table, as far as the owner check needs it.
struct TcpRow {
    Endpoint local, remote;
    DWORD state = 0;
    DWORD pid = 0;
};

std::vector<TcpRow> tcp_rows() {
    std::vector<TcpRow> rows;
    std::vector<unsigned char> v4 = tcp_table(AF_INET);
    if (!v4.empty()) {
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID& r = table->table[i];
            rows.push_back({v4_endpoint(r.dwLocalAddr, r.dwLocalPort), v4_endpoint(r.dwRemoteAddr, r.dwRemotePort),
                            r.dwState, r.dwOwningPid});
        }
    }
    std::vector<unsigned char> v6 = tcp_table(AF_INET6);
    if (!v6.empty()) {
        const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCP6ROW_OWNER_PID& r = table->table[i];
            rows.push_back({v6_endpoint(r.ucLocalAddr, r.dwLocalPort), v6_endpoint(r.ucRemoteAddr, r.dwRemotePort),
                            r.dwState, r.dwOwningPid});
        }
    }
    return rows;
}

// Under Wine the tables list no owning process for most sockets (process id 0, a process that cannot be opened):
// Wine builds them from the Linux kernel's socket tables, which name the owning account instead. Those are read
// through Wine's view of the root folder and compared with the account that runs this Wine prefix (the one
// whose server answers for /proc/self). Nothing when this is not Wine or the tables cannot be read.
bool running_under_wine() {
    static const bool wine = [] {
        HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return wine;
}

std::optional<unsigned long> wine_account() {
    std::ifstream in("Z:\\proc\\self\\status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("Uid:")) return std::strtoul(line.c_str() + 4, nullptr, 10);
    return std::nullopt;
}

// "0100007F:1F90" or "0000000000000000FFFF00000100007F:1F90": each 32-bit word as the number it is in this
// machine's byte order, so copying the number restores the bytes in network order.
std::optional<Endpoint> kernel_endpoint(const std::string& text) {
    std::size_t colon = text.find(':');
    if (colon == std::string::npos || (colon != 8 && colon != 32)) return std::nullopt;
    Endpoint e;
    std::uint32_t words[4]{};
    for (std::size_t i = 0; i < colon / 8; ++i) {
        char* end = nullptr;
        std::string word = text.substr(i * 8, 8);
        words[i] = static_cast<std::uint32_t>(std::strtoul(word.c_str(), &end, 16));
        if (end != word.c_str() + 8) return std::nullopt;
    }
    if (colon == 8) e = v4_endpoint(words[0], 0);
    else std::memcpy(e.address, words, 16);
    e.port = static_cast<std::uint16_t>(std::strtoul(text.c_str() + colon + 1, nullptr, 16));
    return e;
}

std::vector<TcpRow> wine_rows(unsigned long me) {
    std::vector<TcpRow> rows;
    for (const char* table : {"Z:\\proc\\net\\tcp", "Z:\\proc\\net\\tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits;
            unsigned long uid = 0;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
            auto l = kernel_endpoint(local), r = kernel_endpoint(remote);
            if (!l || !r) continue;
            // The kernel's states: 01 established, 03 SYN received, 0A listening.
            unsigned long st = std::strtoul(state.c_str(), nullptr, 16);
            DWORD mapped = st == 0x01 ? MIB_TCP_STATE_ESTAB
                           : st == 0x03 ? MIB_TCP_STATE_SYN_RCVD
                           : st == 0x0A ? MIB_TCP_STATE_LISTEN
                                        : 0;
            // The process id stands in for "this account" (1) or "another" (0).
            rows.push_back({*l, *r, mapped, uid == me ? 1u : 0u});
        }
    }
    return rows;
}

// The owner of the server's end of the connection from `mine` to `theirs`: the process holding the accepted
// socket while it is listed, else the processes listening where it could have been accepted (a server that
// closed the connection at once). Any listener of another user there counts against it. A socket belongs to
// whoever runs the process that holds it.
PeerOwner server_side_owner(const Endpoint& theirs, const Endpoint& mine) {
    std::vector<TcpRow> rows;
    std::function<bool(DWORD)> ours = [](DWORD pid) { return win32::process_is_same_user(pid); };
    if (running_under_wine()) {
        auto me = wine_account();
        if (!me) return PeerOwner::unchecked;
        rows = wine_rows(*me);
        ours = [](DWORD marker) { return marker == 1; };
    } else {
        rows = tcp_rows();
    }
    bool own_listener = false, foreign_listener = false;
    for (const TcpRow& row : rows) {
        if (row.local == theirs && row.remote == mine &&
            (row.state == MIB_TCP_STATE_ESTAB || row.state == MIB_TCP_STATE_SYN_RCVD))
            return ours(row.pid) ? PeerOwner::this_user : PeerOwner::other_user;
        if (row.state == MIB_TCP_STATE_LISTEN && row.local.port == theirs.port &&
            (std::memcmp(row.local.address, theirs.address, 16) == 0 || is_any_address(row.local)))
            (ours(row.pid) ? own_listener : foreign_listener) = true;
    }
    if (foreign_listener) return PeerOwner::other_user;
    return own_listener ? PeerOwner::this_user : PeerOwner::unknown;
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

PortProbe probe_port(std::uint16_t port, std::chrono::milliseconds timeout) {
    return probe_port_from(port, std::nullopt, timeout);
}

bool probe_port_ready(std::uint16_t port, std::chrono::milliseconds timeout) {
    return probe_port(port, timeout) == PortProbe::ours;
}

PortProbe probe_port_from(std::uint16_t port, std::optional<std::uint16_t> local_port,
                          std::chrono::milliseconds timeout) {
    Socket s;
    if (!s.valid()) return PortProbe::closed;
    u_long nonblocking = 1;
    if (::ioctlsocket(s.get(), FIONBIO, &nonblocking) != 0) return PortProbe::closed;
    if (local_port) {
        BOOL on = TRUE;
        ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
        sockaddr_in local = loopback(*local_port);
        if (::bind(s.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return PortProbe::closed;
    }
    sockaddr_in addr = loopback(port);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (::WSAGetLastError() != WSAEWOULDBLOCK) return PortProbe::closed;
        if (!finish_connect(s.get(), timeout)) return PortProbe::closed;
    }
    // A socket bound to the port it connects to can meet itself; that is not a server.
    sockaddr_in mine{};
    int len = sizeof mine;
    if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&mine), &len) != 0) return PortProbe::closed;
    bool self = mine.sin_addr.s_addr == ::htonl(INADDR_LOOPBACK) && ::ntohs(mine.sin_port) == port;
    if (self) return PortProbe::closed;
    switch (loopback_peer_owner(static_cast<int>(s.get()))) {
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
