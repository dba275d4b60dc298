#include "platform/opener.h"

namespace orvessa::platform {

// The shell's own URL protocol handler: it hands the address to the user's default browser, like a click on a
// link in any other program. The address goes in as one argument; no command interpreter reads it.
OpenerCommand url_opener_command(const std::string& url) {
    return OpenerCommand{"rundll32.exe", {"url.dll,FileProtocolHandler", url}};
}

}  // namespace orvessa::platform
