#pragma once
// Files that must never be seen half-written.
#include <filesystem>
#include <string_view>

#include "platform/expected.h"

namespace orvessa::platform {

// The file is written as "<path>.tmp" (created, or truncated when an earlier attempt left it), flushed to the disk,
// renamed over path, and then the folder is flushed so that the rename survives a crash. path never holds a partial
// file; after a failure the ".tmp" file may remain and is simply overwritten by the next attempt. The new file gets
// exactly mode. Fails with the system's text.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);

}  // namespace orvessa::platform
