#pragma once
// Opening a path that must be a regular file, without ever blocking on whatever else is found there.
#include <filesystem>

#include "platform/expected.h"
#include "platform/file.h"

namespace orvessa::platform::posix {

// The text for a pipe, a device or a socket where a regular file belongs.
inline constexpr const char* NOT_A_REGULAR_FILE = "Not a regular file";

// Opens path with the given open(2) flags (O_CLOEXEC is always added). A FIFO, a device or a socket is refused
// with NOT_A_REGULAR_FILE and a folder with the system's "Is a directory", before anything is read, written or
// truncated; O_TRUNC takes effect only once the file is known to be regular.
Expected<UniqueFd> open_regular(const std::filesystem::path& path, int flags, unsigned mode = 0);

}  // namespace orvessa::platform::posix
