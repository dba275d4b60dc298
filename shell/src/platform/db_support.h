#pragma once
// The shell's own process id: it names the short-lived password file of the database setup.
#include <cstdint>

namespace orvessa::platform {

std::uint32_t current_pid();

}  // namespace orvessa::platform
