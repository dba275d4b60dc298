#pragma once
// Which addresses the shell's windows may show: the embedded pages, the frontend and the backend. Everything
// else on the web goes to the user's browser; every other scheme goes nowhere.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "settings/layout.h"

namespace orvessa {

// The embedded assets are served under this scheme and host.
inline constexpr const char* ASSET_SCHEME = "orvessa";
inline constexpr const char* ASSET_HOST = "localhost";

// The web origins shown inside the windows, frontend first. Read-only once built.
using AllowedOrigins = std::vector<std::string>;

// "http://127.0.0.1:{port}" for the frontend and the backend; the default ports when the choice failed.
std::shared_ptr<const AllowedOrigins> make_allowed_origins(const PortChoice& ports);

enum class NavigationVerdict {
    allow,         // load it in the window
    open_outside,  // an http(s) address elsewhere: the user's browser opens it, the window stays
    refuse,        // load nothing, open nothing
};

// The window policy as a pure function of the address.
NavigationVerdict judge_navigation(std::string_view url, const AllowedOrigins& origins);

// Hands an address to the user's default browser; failures are the opener's own business.
using UrlOpener = std::function<void(const std::string& url)>;

// The policy with its one side effect: an outside http(s) address is given to the opener. True: load it.
bool allow_navigation(std::string_view url, const AllowedOrigins& origins, const UrlOpener& opener);

// Process-wide, never reused: the number of the next pop-up, also when creating it fails.
std::uint64_t next_popup_number();
std::string popup_label(std::uint64_t number);

}  // namespace orvessa
