#pragma once
// The one check for a NUL byte in text bound for a C-string interface (the database client, the server's script
// runner), which would silently cut such text short.
#include <string_view>

namespace orvessa {

inline bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace orvessa
