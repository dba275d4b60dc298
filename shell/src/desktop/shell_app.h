#pragma once
// The application handle that the startup worker, the notifier and the windows share: the window shell and the
// services registered with it.
#include <functional>
#include <memory>
#include <string>

#include "desktop/navigation.h"
#include "log/logger.h"
#include "platform/webview.h"

namespace orvessa {

// Reports each finished page load of a window; benchmarks and tests watch the splash page with it.
using PageLoadListener = std::function<void(const std::string& label, const std::string& url)>;

class App {
public:
    App(std::shared_ptr<platform::WindowShell> shell, UrlOpener opener, PageLoadListener page_loaded = {})
        : shell_(std::move(shell)), opener_(std::move(opener)), page_loaded_(std::move(page_loaded)) {}

    platform::WindowShell& shell() const { return *shell_; }
    const std::shared_ptr<platform::WindowShell>& shell_ptr() const { return shell_; }
    const UrlOpener& opener() const { return opener_; }
    const PageLoadListener& page_loaded() const { return page_loaded_; }

    // The UI thread's side of the windows' finished loads. The first one of the main window after
    // expect_frontend goes into the log: the moment the user sees the application, which the log otherwise
    // never shows. Both on the UI thread only.
    void expect_frontend(std::shared_ptr<Logger> logger, std::string address);
    void page_finished(const std::string& label, const std::string& url);

private:
    std::shared_ptr<platform::WindowShell> shell_;
    UrlOpener opener_;
    PageLoadListener page_loaded_;
    std::shared_ptr<Logger> frontend_logger_;  // set until the frontend's first load has been logged
    std::string frontend_address_;
};

}  // namespace orvessa
