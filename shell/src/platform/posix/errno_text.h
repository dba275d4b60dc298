#pragma once
// The system's text for an errno value ("No such file or directory"), as every file of this side reports it.
#include <string>
#include <system_error>

#include "platform/text.h"

namespace orvessa::platform {

inline std::string errno_text(int err) { return error_text_of(std::error_code(err, std::generic_category())); }

}  // namespace orvessa::platform
