#pragma once
// What the Windows side shares: UTF-8 <-> UTF-16, the system's error texts, and handles that close themselves.
#include <windows.h>

#include <string>
#include <string_view>

#include "platform/text.h"

namespace orvessa::platform::win32 {

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
inline std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

inline std::string narrow(std::wstring_view text) { return wide_to_utf8(text); }

// The system's message for an error code, on one line, without the trailing period and line end.
inline std::string error_text(DWORD code) {
    wchar_t* buffer = nullptr;
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (n != 0 && buffer != nullptr) text = narrow(std::wstring_view(buffer, n));
    if (buffer != nullptr) ::LocalFree(buffer);
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    std::string_view trimmed = trim_ascii(text);
    if (trimmed.ends_with('.')) trimmed.remove_suffix(1);
    if (trimmed.empty()) return "Windows error " + std::to_string(code);
    return std::string(trimmed);
}

inline std::string last_error_text() { return error_text(::GetLastError()); }

// Owns one kernel handle; closes it when dropped.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(Handle&& other) noexcept : h_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != nullptr; }
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    void reset(HANDLE h = nullptr) {
        if (h_ != nullptr) ::CloseHandle(h_);
        h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
    }

private:
    HANDLE h_ = nullptr;
};

}  // namespace orvessa::platform::win32
