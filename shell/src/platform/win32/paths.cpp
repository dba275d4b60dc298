/*
 * Asks Windows where the user's data and the running program lie, and supplies its conventions for
 * search paths and program names. Failed system calls come back as error text.
 */
#include <windows.h>
#include <shlobj.h>

#include "platform/paths.h"
#include "platform/win32/wide.h"

namespace orvessa::platform {

char search_path_separator() { return ';'; }

// "tool" becomes "tool.exe"; "tool.cmd" stays as it is.
std::vector<std::filesystem::path> program_file_names(const std::filesystem::path& name) {
    if (name.has_extension()) return {name};
    std::filesystem::path with_exe = name;
    with_exe += ".exe";
    return {with_exe};
}

Expected<std::filesystem::path> user_data_root() {
    PWSTR folder = nullptr;
    HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &folder);
    if (FAILED(hr)) {
        // The buffer is the caller's to free even when the call fails.
        if (folder != nullptr) ::CoTaskMemFree(folder);
        return fail(win32::error_text(static_cast<DWORD>(hr)));
    }
    std::filesystem::path path(folder);
    ::CoTaskMemFree(folder);
    return path;
}

// Windows keeps configuration and data in the same roaming folder.
Expected<std::filesystem::path> user_config_root() { return user_data_root(); }

Expected<std::filesystem::path> executable_file() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return fail(win32::last_error_text());
        // A truncated path returns the full buffer size, so only a smaller count means it fitted.
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        // Doubling from 260 reaches 33280, the last size tried before giving up.
        if (buffer.size() >= 32768) return fail(win32::error_text(ERROR_INSUFFICIENT_BUFFER));
        buffer.resize(buffer.size() * 2);
    }
}

Expected<std::filesystem::path> executable_dir() {
    auto exe = executable_file();
    if (!exe) return fail(exe.error());
    return exe->parent_path();
}

}  // namespace orvessa::platform
