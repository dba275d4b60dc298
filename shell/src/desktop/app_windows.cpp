/*
 * Builds the settings and hooks of the main window and of the pop-ups that pages ask for. Both
 * kinds go through build_window, which gives them the same navigation and new-window policy over
 * one shared, read-only list of origins. A pop-up's own new-window hook leads back to
 * on_new_window with that same list, so a pop-up opened from a pop-up is judged by the same rules
 * as one opened from the main window.
 */
#include "desktop/app_windows.h"

#include "desktop/assets.h"
#include "desktop/shell_app.h"
#include "settings/identity.h"

namespace orvessa {

namespace {

platform::WindowHooks policy_hooks(App& app, const std::shared_ptr<const AllowedOrigins>& origins) {
    App* handle = &app;  // the application outlives every window
    platform::WindowHooks hooks;
    // The hook keeps its own reference to the origins, so the list stays alive as long as the
    // hooks do.
    hooks.allow_navigation = [handle, origins](const std::string& url) {
        return allow_navigation(url, *origins, handle->opener());
    };
    hooks.new_window = [handle, origins](const std::string& url) { return on_new_window(*handle, origins, url); };
    hooks.load_finished = [handle](const std::string& label, const std::string& url) {
        handle->page_finished(label, url);
    };
    return hooks;
}

}  // namespace

WindowBuilder build_window(App& app, const std::string& label, const std::string& first_page,
                           std::shared_ptr<const AllowedOrigins> origins) {
    WindowBuilder builder;
    builder.setup.label = label;
    builder.setup.title = identity::PRODUCT_NAME;
    builder.setup.url = first_page;
    builder.hooks = std::make_shared<const platform::WindowHooks>(policy_hooks(app, origins));
    return builder;
}

Status create_main_window(App& app, const PortChoice& ports) {
    WindowBuilder builder = build_window(app, MAIN_WINDOW_LABEL, SPLASH_URL, make_allowed_origins(ports));
    builder.setup.width = MAIN_WINDOW_WIDTH;
    builder.setup.height = MAIN_WINDOW_HEIGHT;
    builder.setup.min_width = MAIN_WINDOW_MIN_WIDTH;
    builder.setup.min_height = MAIN_WINDOW_MIN_HEIGHT;
    return app.shell().create_window(builder.setup, builder.hooks);
}

std::optional<platform::NewWindow> on_new_window(App& app, const std::shared_ptr<const AllowedOrigins>& origins,
                                                 const std::string& url) {
    // By the time this refuses an outside http or https address, the opener has already been given
    // it. No pop-up number is used up.
    if (!allow_navigation(url, *origins, app.opener())) return std::nullopt;
    std::string label = popup_label(next_popup_number());
    // The requested address is only judged here; the setup itself starts at about:blank.
    WindowBuilder builder = build_window(app, label, POPUP_FIRST_PAGE, origins);
    // The built hooks are shared as const, so the title hook is added to a copy.
    platform::WindowHooks hooks = *builder.hooks;
    App* handle = &app;
    // Only pop-ups follow their page's title; the main window keeps the product name.
    hooks.title_changed = [handle](const std::string& window, const std::string& title) {
        handle->shell().set_title(window, title);
    };
    return platform::NewWindow{builder.setup, std::make_shared<const platform::WindowHooks>(std::move(hooks))};
}

}  // namespace orvessa
