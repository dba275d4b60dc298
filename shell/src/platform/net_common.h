#pragma once
// What both sides of the loopback owner check share: TCP endpoints as the socket tables list them, the reading
// of Linux's socket tables (the system's own on Linux; under Wine the host's, since Wine's tables name no owning
// process), and the decision over the rows. Each side only lists its rows and makes the socket calls.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.h"

namespace orvessa::platform::net_common {

// An address as IPv6 bytes: IPv4 addresses as IPv4-mapped ones, so that a connection accepted by a dual-stack
// listener (listed among the IPv6 sockets) compares equal to our IPv4 end of it.
using Address = std::array<unsigned char, 16>;

struct Endpoint {
    Address address{};
    std::uint16_t port = 0;  // host order
    bool operator==(const Endpoint&) const = default;
};

// From an address in network byte order (4 or 16 bytes) and a port in host order.
Endpoint v4_endpoint(const void* network_order_address, std::uint16_t port);
Endpoint v6_endpoint(const void* network_order_address, std::uint16_t port);

// The unspecified address, as IPv6 "::" or as IPv4 "0.0.0.0" mapped.
bool is_any_address(const Address& address);

// Whether our end of a connection to 127.0.0.1:port is that very address: a socket that met itself while
// nothing listens (a connect in the ephemeral range may pick the target as its own end).
bool met_itself(const Endpoint& mine, std::uint16_t port);

enum class RowState { established, syn_received, listening, other };

// One socket of a system table. `owner` is what the table names: a process id on Windows, an account id in
// Linux's tables.
struct SocketRow {
    Endpoint local, remote;
    RowState state = RowState::other;
    std::uint32_t owner = 0;
};

// "0100007F:1F90" (tcp) or "0000000000000000FFFF00000100007F:1F90" (tcp6): each 32-bit word of the address as
// the number it is in the machine's byte order, so copying the number back restores network order.
std::optional<Endpoint> parse_kernel_endpoint(std::string_view text);

// The rows of Linux's /proc/net/tcp and /proc/net/tcp6, found under `root` ("" on Linux; Wine's drive letter for
// the host's root folder), with the account id as owner. Lines that do not read are skipped. Nothing when a table
// cannot be read (a missing tcp6 table, on a kernel without IPv6, only has no rows).
std::optional<std::vector<SocketRow>> kernel_socket_rows(const std::string& root);

// The owner of the server's end of the connection from `mine` to `theirs`: the accepted socket itself while it
// is listed in a state that tells (an accepted socket belongs to whoever holds it, the listener's user), else the
// listeners that could have accepted it (a server that closed the connection at once). Any listener of another
// user there counts against it. `is_ours` judges a row's owner.
PeerOwner server_side_owner(const std::vector<SocketRow>& rows, const Endpoint& theirs, const Endpoint& mine,
                            const std::function<bool(std::uint32_t)>& is_ours);

}  // namespace orvessa::platform::net_common
