/*
 * Writes the new content to a temporary file beside the target, flushes it, then renames it over
 * the target. A failure before the rename leaves the target untouched. The temporary file is
 * opened unshared, so a second writer for the same path fails at the open while the first still
 * holds it.
 */
#include <windows.h>

#include "platform/atomic_file.h"

#include <cerrno>
#include <system_error>
#include "platform/win32/wide.h"

namespace orvessa::platform {

Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes, unsigned) {
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    {
        // CREATE_ALWAYS truncates a leftover temporary file; a link planted under that name is replaced, not
        // followed, because the open does not reparse (FILE_FLAG_OPEN_REPARSE_POINT).
        win32::Handle file(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!file.valid()) return fail(win32::last_error_text());
        std::string_view rest = bytes;
        while (!rest.empty()) {
            // WriteFile takes a 32-bit length, so 600 MiB goes out as 256, 256 and 88.
            DWORD slice = static_cast<DWORD>(rest.size() > 0x10000000 ? 0x10000000 : rest.size());
            DWORD written = 0;
            if (!::WriteFile(file.get(), rest.data(), slice, &written, nullptr)) return fail(win32::last_error_text());
            rest.remove_prefix(written);
        }
        if (!::FlushFileBuffers(file.get())) return fail(win32::last_error_text());
        // Released so that the result of closing can be checked here, before the rename.
        HANDLE h = file.release();
        if (!::CloseHandle(h)) return fail(win32::last_error_text());
    }
    if (!::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail(win32::last_error_text());
    return {};
}
}  // namespace orvessa::platform
