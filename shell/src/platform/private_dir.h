#pragma once
// The folders of the user's data: private to the user whatever the umask, like the application-data folder of
// the Windows edition.
#include <filesystem>

#include "platform/expected.h"

namespace orvessa::platform {

// Creates dir and any missing ancestors; each folder made here gets mode 0700, existing ones are left as they are.
// Fails with the system's text.
Status create_private_directories(const std::filesystem::path& dir);

// For a folder that is the shell's own (the data folder, the guard's folder), never a shared one: makes it as
// create_private_directories does, and when it exists already, belongs to this user and others can reach it (an
// earlier version made it under the umask), narrows it to the user alone and answers true. A folder of another
// account is left as it is. Fails with the system's text, also when dir is not a folder.
Expected<bool> make_own_dir_private(const std::filesystem::path& dir);

}  // namespace orvessa::platform
