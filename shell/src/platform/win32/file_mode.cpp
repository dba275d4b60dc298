// Windows has no umask: a new file takes the access rules of its folder, and the user's folders are the user's.
#include "platform/file_mode.h"

namespace orvessa::platform {

void keep_new_files_private() {}

std::optional<unsigned> session_umask() { return std::nullopt; }

Status give_session_mode(const std::filesystem::path&) { return {}; }

}  // namespace orvessa::platform
