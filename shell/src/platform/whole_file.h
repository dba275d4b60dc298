#pragma once
// Whole-file reads and writes through close-on-exec descriptors, so that no child launched meanwhile inherits
// one, with the system's own text when they fail.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/expected.h"

namespace orvessa::platform {

// Every byte of the file, or the system's error text ("No such file or directory").
Expected<std::string> read_file_bytes(const std::filesystem::path& path);

// Creates the file or replaces its content with bytes; fails with the system's error text.
Status write_file_bytes(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);

}  // namespace orvessa::platform
