#pragma once
// The shell's windows: "main" with the splash page and then the frontend, and the pop-ups pages ask for.
#include <memory>
#include <optional>
#include <string>

#include "desktop/navigation.h"
#include "desktop/shell.h"
#include "platform/webview.h"
#include "settings/layout.h"

namespace orvessa {

inline constexpr const char* MAIN_WINDOW_LABEL = "main";
inline constexpr int MAIN_WINDOW_WIDTH = 1360;
inline constexpr int MAIN_WINDOW_HEIGHT = 860;
inline constexpr int MAIN_WINDOW_MIN_WIDTH = 960;
inline constexpr int MAIN_WINDOW_MIN_HEIGHT = 600;
inline constexpr const char* POPUP_FIRST_PAGE = "about:blank";

// A window before it is created: its settings and hooks.
struct WindowBuilder {
    platform::WindowSetup setup;
    std::shared_ptr<const platform::WindowHooks> hooks;
};

// What every window shares: the product name as title, the navigation policy and the new-window policy, both
// bound to the allowed origins.
WindowBuilder build_window(App& app, const std::string& label, const std::string& first_page,
                           std::shared_ptr<const AllowedOrigins> origins);

// On the UI thread during setup: "main" at 1360 x 860 (at least 960 x 600) with the splash page.
Status create_main_window(App& app, const PortChoice& ports);

// A page asks for a window: refused unless the address may be shown; otherwise pop-up "popup-{n}", first titled
// with the product name and then with its page's title.
std::optional<platform::NewWindow> on_new_window(App& app, const std::shared_ptr<const AllowedOrigins>& origins,
                                                 const std::string& url);

}  // namespace orvessa
