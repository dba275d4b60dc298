/*
 * Works out the user's data and config folders and the running program's own path on a POSIX
 * system. The folders are neither created nor checked for existence here; a path that cannot be
 * worked out comes back as an error.
 */
#include <pwd.h>
#include <unistd.h>

#include <system_error>

#include "platform/env.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace orvessa::platform {

char search_path_separator() { return ':'; }

std::vector<std::filesystem::path> program_file_names(const std::filesystem::path& name) { return {name}; }

namespace {

Expected<std::filesystem::path> home_dir() {
    if (auto home = env_nonempty("HOME")) return std::filesystem::path(*home);
    // The fallback when HOME is unset or empty. The entry lies in static storage that a later
    // getpwuid call may overwrite, so the folder is copied out at once.
    struct passwd* pw = getpwuid(getuid());
    if (pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] != '\0') return std::filesystem::path(pw->pw_dir);
    return fail("the home folder of the current user is unknown");
}

// XDG base directories must be absolute; a relative value is to be ignored.
Expected<std::filesystem::path> xdg_dir(const char* variable, const char* fallback) {
    if (auto value = env_nonempty(variable)) {
        std::filesystem::path p(*value);
        if (p.is_absolute()) return p;
    }
    auto home = home_dir();
    if (!home) return fail(home.error());
    // With HOME=/home/u and XDG_DATA_HOME=data, the relative value is dropped and the result is
    // /home/u/.local/share.
    return *home / fallback;
}

}  // namespace

Expected<std::filesystem::path> user_data_root() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }
Expected<std::filesystem::path> user_config_root() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

Expected<std::filesystem::path> executable_file() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(error_text_of(ec));
    return exe;
}

Expected<std::filesystem::path> executable_dir() {
    auto exe = executable_file();
    if (!exe) return fail(exe.error());
    return exe->parent_path();
}

}  // namespace orvessa::platform
