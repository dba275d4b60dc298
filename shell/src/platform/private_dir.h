#pragma once
// The folders of the user's data: private to the user whatever the umask, like the application-data folder of
// the Windows edition.
#include <filesystem>

#include "platform/expected.h"

namespace orvessa::platform {

// Makes dir and any missing ancestors, each new one private to this user. An existing dir of this user's that
// others can reach (an earlier version made it under the umask) is narrowed to the user alone; the answer is
// true then. Existing ancestors are never touched. Fails with the system's text, also when dir is not a folder.
Expected<bool> make_private_dir(const std::filesystem::path& dir);

}  // namespace orvessa::platform
