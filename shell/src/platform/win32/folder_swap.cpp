// Windows has no one-step swap of two folders: three renames.
#include <windows.h>

#include "platform/folder_swap.h"
#include "platform/win32/wide.h"

namespace orvessa::platform {

// Parks a, moves b to a's name, then gives the parked folder b's name.
Expected<bool> exchange_folders(const std::filesystem::path& a, const std::filesystem::path& b) {
    const std::filesystem::path parked = parked_folder(a);
    if (!::MoveFileExW(a.c_str(), parked.c_str(), MOVEFILE_WRITE_THROUGH)) return fail(win32::last_error_text());
    // No replace flag is passed, so this needs a's name to be free already.
    if (!::MoveFileExW(b.c_str(), a.c_str(), MOVEFILE_WRITE_THROUGH)) {
        // Read before the attempt to put a back, which can change the last error.
        std::string error = win32::last_error_text();
        (void)::MoveFileExW(parked.c_str(), a.c_str(), MOVEFILE_WRITE_THROUGH);
        return fail(error);
    }
    if (!::MoveFileExW(parked.c_str(), b.c_str(), MOVEFILE_WRITE_THROUGH)) return fail(win32::last_error_text());
    return false;
}

}  // namespace orvessa::platform
