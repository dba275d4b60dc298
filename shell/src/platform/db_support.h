#pragma once
// The two system facts the database services need: random bytes for record ids, and the shell's own
// process id (it names the short-lived password file).
#include <cstddef>
#include <cstdint>

#include "platform/expected.h"

namespace orvessa::platform {

// Fills the buffer from the kernel's random source; fails with the system's text.
Status db_random_bytes(std::uint8_t* buffer, std::size_t size);

// The calling process's id.
std::uint32_t current_pid();

}  // namespace orvessa::platform
