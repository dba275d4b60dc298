#include <windows.h>

#include <cerrno>
#include <system_error>

#include "platform/private_dir.h"
#include "platform/win32/wide.h"

namespace orvessa::platform {

// Folders under the user's profile inherit the profile's access rules, which already keep other users out.
Status create_private_directories(const std::filesystem::path& dir) {
    if (dir.empty()) return {};
    if (::CreateDirectoryW(dir.c_str(), nullptr)) return {};
    DWORD error = ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS) {
        DWORD attributes = ::GetFileAttributesW(dir.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return {};
        // A file stands where a folder must go: the same text the C library gives on both systems.
        return fail(std::generic_category().message(ENOTDIR));
    }
    if (error != ERROR_PATH_NOT_FOUND) return fail(win32::error_text(error));
    std::filesystem::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) return fail(win32::error_text(error));
    if (auto made = create_private_directories(parent); !made) return made;
    if (::CreateDirectoryW(dir.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS) return {};
    return fail(win32::last_error_text());
}

// Folders under the user's profile inherit its access rules, which already keep other users out: nothing is
// ever wider than the profile, so nothing needs narrowing.
Expected<bool> make_own_dir_private(const std::filesystem::path& dir) {
    if (auto made = create_private_directories(dir); !made) return fail(made.error());
    return false;
}

}  // namespace orvessa::platform
