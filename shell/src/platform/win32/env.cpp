/*
 * Reads and sets environment variables, and finds the per-user data folder and the running
 * program's own path, handing failures back as the system's error text. Variable names and values
 * cross between narrow strings and UTF-16 through the win32 helpers. Both lookups of unknown
 * length loop with a growing buffer until the result fits, and the simpler functions build on the
 * fuller ones.
 */
#include <windows.h>
#include <shlobj.h>

#include "platform/env.h"
#include "platform/paths.h"
#include "platform/win32/wide.h"

namespace orvessa::platform {

namespace {

// A value whose UTF-16 does not convert (an unpaired surrogate) is not text.
bool is_valid_utf16(std::wstring_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        wchar_t c = text[i];
        // A high surrogate must be followed at once by a low one; the pair is then skipped as a
        // unit, so a low surrogate met on its own is an error.
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::string> env_var(const char* name) {
    std::wstring wide_name = win32::widen(name);
    std::wstring value(256, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        // Zero is returned for a missing and for an empty variable alike; only the last error,
        // cleared before the call, tells them apart.
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();  // set, and empty
        }
        // On success the count leaves out the terminator: 300 characters first give 301, then 300
        // in the enlarged buffer. Looping also covers a value that grows between calls.
        if (n < value.size()) {
            value.resize(n);
            break;
        }
        value.resize(n);  // n is the size needed, terminator included
    }
    if (!is_valid_utf16(value)) return std::nullopt;
    return win32::narrow(value);
}

std::optional<std::string> env_nonempty(const char* name) {
    auto value = env_var(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

// Passing nullopt removes the variable from this process's environment.
void set_env_var(const char* name, const std::optional<std::string>& value) {
    std::wstring wide_name = win32::widen(name);
    if (value) {
        std::wstring wide_value = win32::widen(*value);
        ::SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str());
    } else {
        ::SetEnvironmentVariableW(wide_name.c_str(), nullptr);
    }
}

char search_path_separator() { return ';'; }

// "tool" becomes "tool.exe", while "tool.cmd" is kept as it is.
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
        if (folder != nullptr) ::CoTaskMemFree(folder);
        return fail(win32::error_text(static_cast<DWORD>(hr)));
    }
    // The path copies the text, so the system's buffer can be freed afterwards.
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
        // A count equal to the buffer size means the path was cut off, so the buffer doubles from
        // 260 until it passes 32768.
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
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
