#pragma once
#include <filesystem>

#include "platform/expected.h"

namespace orvessa::platform {

// The per-user application-data folder: $XDG_DATA_HOME, else ~/.local/share.
Expected<std::filesystem::path> user_data_root();
// The per-user configuration folder: $XDG_CONFIG_HOME, else ~/.config.
Expected<std::filesystem::path> user_config_root();
// The folder that holds the running executable.
Expected<std::filesystem::path> executable_dir();

}  // namespace orvessa::platform
