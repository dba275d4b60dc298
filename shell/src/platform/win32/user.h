#pragma once
// Which user a process runs as, and whether it is the user of this process.
#include <windows.h>

#include <vector>

#include "platform/win32/wide.h"

namespace orvessa::platform::win32 {

// The token user of a process (its SID in the returned buffer); empty when the token cannot be read.
inline std::vector<unsigned char> token_user(HANDLE process) {
    HANDLE raw_token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &raw_token)) return {};
    Handle token(raw_token);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
    return buffer;
}

inline PSID sid_of(std::vector<unsigned char>& token_user_buffer) {
    return reinterpret_cast<TOKEN_USER*>(token_user_buffer.data())->User.Sid;
}

// Whether the process runs as the user of this one. A process that cannot be opened, or whose token cannot be
// read, is not ours.
inline bool process_is_same_user(DWORD pid) {
    Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.valid()) return false;
    std::vector<unsigned char> theirs = token_user(process.get());
    std::vector<unsigned char> mine = token_user(::GetCurrentProcess());
    return !theirs.empty() && !mine.empty() && ::EqualSid(sid_of(theirs), sid_of(mine));
}

}  // namespace orvessa::platform::win32
