#pragma once
// Full Unicode lower-casing of UTF-8 text, for comparing program paths without regard to letter case. The same
// for every user: it never follows the user's language settings.
#include <string>
#include <string_view>

namespace orvessa::platform {

// Invalid UTF-8 sequences become U+FFFD first.
std::string lower_case(std::string_view text);

}  // namespace orvessa::platform
