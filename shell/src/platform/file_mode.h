#pragma once
// What the shell makes is the user's alone; what it saves for the user elsewhere follows the user's own umask.
#include <filesystem>
#include <optional>

#include "platform/expected.h"

namespace orvessa::platform {

// Once, first thing in the process: from now on the shell and everything that inherits its mask (the web
// engine's processes) make files for the user alone. Remembers the mask the session started the shell with.
void keep_new_files_private();

// The mask the session started the shell with; nothing where the system has no such mask, or before
// keep_new_files_private.
std::optional<unsigned> session_umask();

// Gives a file the shell made for the user (a download) the mode the session's umask would have given it.
// Does nothing where there is no session mask.
Status give_session_mode(const std::filesystem::path& file);

}  // namespace orvessa::platform
