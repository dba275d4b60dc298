#pragma once
// Whether the locale a login asks for exists on this machine.
#include <optional>
#include <string>

namespace orvessa::platform {

// When the login's locale settings name a locale this machine cannot load for a category that a new database
// takes from them (collation, character classes, money, numbers, time), the setting at fault ("LC_CTYPE=UTF-8");
// nothing when every one of them can be used.
std::optional<std::string> unusable_login_locale();

// Whether this machine can load the named locale for all of those categories.
bool locale_usable(const std::string& name);

}  // namespace orvessa::platform
