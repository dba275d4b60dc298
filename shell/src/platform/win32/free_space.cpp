/*
 * Reports how many bytes the calling user may still write on a folder's volume; a quota can make
 * that less than the volume's free total.
 */
#include <windows.h>

#include "platform/free_space.h"
#include "platform/win32/wide.h"

namespace orvessa::platform {

Expected<std::uint64_t> free_space(const std::filesystem::path& dir) {
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(dir.c_str(), &available, nullptr, nullptr)) return fail(win32::last_error_text());
    return static_cast<std::uint64_t>(available.QuadPart);
}

}  // namespace orvessa::platform
