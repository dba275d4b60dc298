#pragma once
#include <filesystem>
#include <vector>

#include "platform/expected.h"

namespace orvessa::platform {

// The per-user application-data folder: $XDG_DATA_HOME, else ~/.local/share.
Expected<std::filesystem::path> user_data_root();
// The per-user configuration folder: $XDG_CONFIG_HOME, else ~/.config.
Expected<std::filesystem::path> user_config_root();
// The separator of the folders in PATH: ':', or ';' on Windows.
char search_path_separator();
// The file names under which a program called `name` is looked for in a PATH folder: the name itself, or on Windows
// the name with ".exe" when it has no extension, as the system's own search does.
std::vector<std::filesystem::path> program_file_names(const std::filesystem::path& name);
// The running executable as the system resolved it (links followed): where a restart finds the program again.
Expected<std::filesystem::path> executable_file();
// The folder that holds the running executable.
Expected<std::filesystem::path> executable_dir();

}  // namespace orvessa::platform
