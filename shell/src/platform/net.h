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

// One readiness probe: connect to 127.0.0.1:port within the timeout. Ready only when the connection is made
// and its local end is not 127.0.0.1:port itself (a socket that met itself while nothing listens).
bool probe_port_ready(std::uint16_t port, std::chrono::milliseconds timeout);

// The same probe from a chosen local port; lets a test produce a connection that reaches itself.
bool probe_port_ready_from(std::uint16_t port, std::optional<std::uint16_t> local_port,
                           std::chrono::milliseconds timeout);

}  // namespace orvessa::platform
