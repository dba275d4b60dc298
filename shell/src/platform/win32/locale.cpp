#include <locale.h>

#include "platform/locale.h"

namespace orvessa::platform {

// Windows programs take their locale from the user's regional settings, never from LANG or LC_*, and those
// settings always name a locale the system has.
std::optional<std::string> unusable_login_locale() { return std::nullopt; }

bool locale_usable(const std::string& name) {
    _locale_t loaded = ::_create_locale(LC_ALL, name.c_str());
    if (loaded == nullptr) return false;
    ::_free_locale(loaded);
    return true;
}

}  // namespace orvessa::platform
