#pragma once
// Loopback TCP: is a port free, a port the system picks, and whether a server accepts on a port.
#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/expected.h"

namespace orvessa::platform {

// Whether a listener could bind 127.0.0.1:port now. The test binds the way a server does (address reuse on),
// so connections of an ended server still in TIME_WAIT do not count as busy.
bool port_is_free(std::uint16_t port);

// A port on 127.0.0.1 that the system assigned; its error text when binding or reading the address fails.
Expected<std::uint16_t> pick_free_port();

// Whose program answers on a loopback connection. Any local account may bind a free port, so a port that
// answers is not yet ours: the system's socket tables tell the owner of the socket at the other end.
enum class PeerOwner {
    this_user,
    other_user,
    unknown,  // nothing to tell: no connection, one that met itself, or neither it nor a listener is listed
    unchecked,  // the system's socket tables themselves cannot be read: no answer will ever come
};

// For a connected TCP socket of this process to 127.0.0.1 (its descriptor, as the database client reports it):
// the owner of the socket that accepted it (an accepted socket belongs to the account of its listener), or,
// when that one is already closed, of the listeners on the port that could have accepted it.
PeerOwner loopback_peer_owner(int socket);

// Waits until the connected socket (a descriptor of this process) can be written, or read, or the timeout
// passes; false on the timeout or an error.
bool wait_for_socket(int socket, bool writable, std::chrono::milliseconds timeout);

// One readiness probe: connect to 127.0.0.1:port within the timeout and ask whose socket accepted; this_user is
// ready. A connection whose local end is 127.0.0.1:port itself (a socket that met itself while nothing listens)
// is unknown. The connection leaves from a port the system picks, or from local_port: a test makes one that
// reaches itself that way.
PeerOwner probe_port(std::uint16_t port, std::chrono::milliseconds timeout,
                     std::optional<std::uint16_t> local_port = std::nullopt);

}  // namespace orvessa::platform
