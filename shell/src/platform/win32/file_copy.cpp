// Windows has no shared-block copy for ordinary volumes: a plain CopyFileW.
#include <windows.h>

#include "platform/file_copy.h"
#include "platform/win32/wide.h"

namespace orvessa::platform {

Expected<CopyMethod> copy_file_contents(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!::CopyFileW(from.c_str(), to.c_str(), TRUE)) return fail(win32::last_error_text());
    HANDLE h = ::CreateFileW(to.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(win32::last_error_text());
    BOOL flushed = ::FlushFileBuffers(h);
    std::string error = flushed ? std::string() : win32::last_error_text();
    ::CloseHandle(h);
    if (!flushed) return fail(error);
    return CopyMethod::plain_copy;
}

// ReFS block cloning needs a volume of its own kind and an ioctl per range; the copies here always take room.
bool copies_share_blocks(const std::filesystem::path&, const std::filesystem::path&) { return false; }

// Each copy above is flushed as it is made: flushing a whole volume takes administrator rights.
Status sync_file_system(const std::filesystem::path&) { return {}; }

}  // namespace orvessa::platform
