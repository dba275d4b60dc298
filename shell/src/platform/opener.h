#pragma once
// Opens an address with the user's default handler, hidden and detached from the shell.
#include <string>

#include "platform/expected.h"

namespace orvessa::platform {

// Starts xdg-open (found on PATH) with the address as its one argument; does not wait for it.
Status open_url(const std::string& url);

}  // namespace orvessa::platform
