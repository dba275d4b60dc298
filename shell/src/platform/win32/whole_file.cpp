/*
 * Reads or replaces a whole file through Win32 calls, returning the system's error text on
 * failure. Both functions loop over bounded chunks, and the owning handle closes the file on early
 * returns, after the error text has been built.
 */
#include <windows.h>

#include "platform/whole_file.h"
#include "platform/win32/wide.h"

namespace orvessa::platform {

Expected<std::string> read_file_bytes(const std::filesystem::path& path) {
    win32::Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return fail(win32::last_error_text());  // a folder gives "Access is denied" here
    std::string bytes;
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) return fail(win32::last_error_text());
        // A successful read of zero bytes marks the end, so an empty file yields an empty string.
        if (got == 0) return bytes;
        bytes.append(buffer, got);
    }
}

Status write_file_bytes(const std::filesystem::path& path, std::string_view bytes, unsigned) {
    win32::Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return fail(win32::last_error_text());
    while (!bytes.empty()) {
        DWORD slice = static_cast<DWORD>(bytes.size() > 0x10000000 ? 0x10000000 : bytes.size());
        DWORD written = 0;
        if (!::WriteFile(file.get(), bytes.data(), slice, &written, nullptr)) return fail(win32::last_error_text());
        // Advances by what was actually written, so a short write resumes at the first unwritten
        // byte.
        bytes.remove_prefix(written);
    }
    // Released first so the destructor cannot close it again, while a failing close is still
    // reported.
    HANDLE h = file.release();
    if (!::CloseHandle(h)) return fail(win32::last_error_text());
    return {};
}

}  // namespace orvessa::platform
