#pragma once
// The system's cryptographically secure random generator.
#include <cstddef>
#include <span>

#include "platform/expected.h"

namespace orvessa::platform {

// Fills every byte of out from the kernel's generator; it blocks only until the generator has been seeded once
// after boot. Fails with the system's text, never with weaker bytes.
Status fill_random(std::span<unsigned char> out);

}  // namespace orvessa::platform
