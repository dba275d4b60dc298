/*
 * Builds the xdg-open command with the URL as its only argument.
 */
#include "platform/opener.h"

namespace orvessa::platform {

OpenerCommand url_opener_command(const std::string& url) { return OpenerCommand{"xdg-open", {url}}; }

}  // namespace orvessa::platform
