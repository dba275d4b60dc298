/*
 * Narrows the Win32 process id to the portable fixed-width type.
 */
#include <windows.h>

#include "platform/db_support.h"

namespace orvessa::platform {

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

}  // namespace orvessa::platform
