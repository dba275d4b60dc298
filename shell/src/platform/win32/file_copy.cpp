// Windows has no shared-block copy for ordinary volumes and no one-step swap of two folders: a plain CopyFileW,
// and three renames.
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

Expected<std::uint64_t> free_space(const std::filesystem::path& dir) {
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(dir.c_str(), &available, nullptr, nullptr)) return fail(win32::last_error_text());
    return static_cast<std::uint64_t>(available.QuadPart);
}

Status exchange_folders(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::filesystem::path parked = a;
    parked += L".swap";
    if (!::MoveFileExW(a.c_str(), parked.c_str(), MOVEFILE_WRITE_THROUGH)) return fail(win32::last_error_text());
    if (!::MoveFileExW(b.c_str(), a.c_str(), MOVEFILE_WRITE_THROUGH)) {
        std::string error = win32::last_error_text();
        (void)::MoveFileExW(parked.c_str(), a.c_str(), MOVEFILE_WRITE_THROUGH);
        return fail(error);
    }
    if (!::MoveFileExW(parked.c_str(), b.c_str(), MOVEFILE_WRITE_THROUGH)) return fail(win32::last_error_text());
    return {};
}

}  // namespace orvessa::platform
