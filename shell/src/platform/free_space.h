#pragma once
// The room left on a file system, for the copies of the database.
#include <cstdint>
#include <filesystem>

#include "platform/expected.h"

namespace orvessa::platform {

// Bytes that an unprivileged program may still write on the file system that holds `dir`.
Expected<std::uint64_t> free_space(const std::filesystem::path& dir);

}  // namespace orvessa::platform
