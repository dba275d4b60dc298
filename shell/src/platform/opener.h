#pragma once
// How this system opens an address with the user's default handler.
#include <string>
#include <vector>

namespace orvessa::platform {

struct OpenerCommand {
    std::string program;  // looked up along PATH by the launcher
    std::vector<std::string> arguments;
};

// xdg-open with the address as its one argument.
OpenerCommand url_opener_command(const std::string& url);

}  // namespace orvessa::platform
