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
            DWORD slice = static_cast<DWORD>(rest.size() > 0x10000000 ? 0x10000000 : rest.size());
            DWORD written = 0;
            if (!::WriteFile(file.get(), rest.data(), slice, &written, nullptr)) return fail(win32::last_error_text());
            rest.remove_prefix(written);
        }
        if (!::FlushFileBuffers(file.get())) return fail(win32::last_error_text());
        HANDLE h = file.release();
        if (!::CloseHandle(h)) return fail(win32::last_error_text());
    }
    if (!::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail(win32::last_error_text());
    return {};
}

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

}  // namespace orvessa::platform
