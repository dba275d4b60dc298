#pragma once
// Outside addresses go to the user's default browser.
#include <string>

namespace orvessa {

// Starts the system's opener for the address through the one launch path, hidden and detached, and returns at
// once. A failure is ignored: opening a link is optional work.
void open_in_browser(const std::string& url);

}  // namespace orvessa
