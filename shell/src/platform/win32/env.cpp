#include <windows.h>

#include "platform/env.h"
#include "platform/win32/wide.h"

namespace orvessa::platform {

namespace {

// A value whose UTF-16 does not convert (an unpaired surrogate) is not text.
bool is_valid_utf16(std::wstring_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        wchar_t c = text[i];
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
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();  // set, and empty
        }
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

void set_env_var(const char* name, const std::optional<std::string>& value) {
    std::wstring wide_name = win32::widen(name);
    if (value) {
        std::wstring wide_value = win32::widen(*value);
        ::SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str());
    } else {
        ::SetEnvironmentVariableW(wide_name.c_str(), nullptr);
    }
}

}  // namespace orvessa::platform
