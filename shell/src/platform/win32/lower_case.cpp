#include "platform/lower_case.h"

#include "platform/win32/wide.h"

namespace orvessa::platform {

// The invariant locale, not the user's: under a Turkish or Azeri user locale "I" would lower to a dotless "ı",
// and the same program path would compare differently depending on who runs the shell. Linguistic casing gives
// the Unicode mappings for every script; without the flag the system uses its narrower file-system table.
std::string lower_case(std::string_view text) {
    const std::wstring wide = win32::widen(text);
    if (wide.empty()) return {};
    const DWORD flags = LCMAP_LOWERCASE | LCMAP_LINGUISTIC_CASING;
    int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, flags, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                            nullptr, nullptr, 0);
    if (n <= 0) return win32::narrow(wide);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, flags, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr, 0);
    if (n <= 0) return win32::narrow(wide);
    out.resize(static_cast<std::size_t>(n));
    return win32::narrow(out);
}

}  // namespace orvessa::platform
