#include <cstdio>
#include <cstdlib>

#include "platform/webview.h"

namespace orvessa::platform {

// The window shell itself has no Windows side yet; ending the process does not need one.
void end_process(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

}  // namespace orvessa::platform
