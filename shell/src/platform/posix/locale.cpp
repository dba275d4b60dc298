/*
 * Finds out whether the C library can load the locale that the environment asks for, or one given
 * by name. Both checks share a helper that builds a locale object and frees it again, so the
 * locale the process runs with is never changed.
 */
#include <locale.h>

#include <array>
#include <utility>

#include "platform/env.h"
#include "platform/locale.h"

namespace orvessa::platform {

namespace {

// Categories outside the mask come from the C locale, so only the masked ones can make this fail.
bool loadable(int mask, const std::string& name) {
    locale_t loaded = ::newlocale(mask, name.c_str(), static_cast<locale_t>(nullptr));
    if (loaded == static_cast<locale_t>(nullptr)) return false;
    ::freelocale(loaded);
    return true;
}

}  // namespace

std::optional<std::string> unusable_login_locale() {
    static const std::array<std::pair<const char*, int>, 5> categories{{{"LC_COLLATE", LC_COLLATE_MASK},
                                                                        {"LC_CTYPE", LC_CTYPE_MASK},
                                                                        {"LC_MONETARY", LC_MONETARY_MASK},
                                                                        {"LC_NUMERIC", LC_NUMERIC_MASK},
                                                                        {"LC_TIME", LC_TIME_MASK}}};
    // As setlocale(category, "") reads them: LC_ALL first, then the category's own variable, then LANG.
    for (const auto& [variable, mask] : categories) {
        const char* source = "LC_ALL";
        auto name = env_nonempty(source);
        if (!name) name = env_nonempty(source = variable);
        if (!name) name = env_nonempty(source = "LANG");
        if (!name) continue;
        // With LC_ALL unset, LANG=C and an LC_TIME that is not installed, four categories load and
        // the fifth returns "LC_TIME=" and its value.
        if (!loadable(mask, *name)) return std::string(source) + "=" + *name;
    }
    return std::nullopt;
}

bool locale_usable(const std::string& name) {
    return loadable(LC_COLLATE_MASK | LC_CTYPE_MASK | LC_MONETARY_MASK | LC_NUMERIC_MASK | LC_TIME_MASK, name);
}

}  // namespace orvessa::platform
