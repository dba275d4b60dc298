#include "desktop/shell.h"

#include <cstdio>
#include <future>
#include <thread>

#include "desktop/app_windows.h"
#include "desktop/console.h"
#include "desktop/shell_app.h"

namespace orvessa {

namespace {

// Runs the task on the UI thread and waits for its result. If the event loop has already ended the process is
// on its way out and the caller simply waits with it.
template <class Result, class Task>
Result on_ui_thread(App& app, Task task) {
    if (app.shell().on_ui_thread()) return task();
    auto promise = std::make_shared<std::promise<Result>>();
    std::future<Result> future = promise->get_future();
    app.shell().dispatch([promise, task = std::move(task)]() mutable { promise->set_value(task()); });
    return future.get();
}

void report_after_gate(App& app, ShellState& state, const std::string& title, const std::string& message) {
    // Not before the window's loop runs: the worker starts while the window connects to the display, and a start
    // that finds no display ends with that reason alone.
    on_ui_thread<bool>(app, [] { return true; });
    print_error(title + ": " + message);
    stop_services(state);
    auto answered = std::make_shared<std::promise<void>>();
    std::future<void> future = answered->get_future();
    std::shared_ptr<platform::WindowShell> shell = app.shell_ptr();
    shell->dispatch([shell, title, message, answered] {
        shell->show_error_dialog(title, message, [answered] { answered->set_value(); });
    });
    future.wait();
    request_exit(app, 1);
}

}  // namespace

void publish_supervisor(ShellState& state, std::shared_ptr<Supervisor> supervisor) {
    std::lock_guard lock(state.supervisor_mutex);
    state.supervisor = std::move(supervisor);
}

void stop_services(ShellState& state) {
    std::shared_ptr<Supervisor> supervisor;
    {
        std::lock_guard lock(state.supervisor_mutex);
        supervisor = state.supervisor;
    }
    if (supervisor) supervisor->stop_all();
}

void request_exit(App& app, int code) { app.shell().request_exit(code); }

void report_fatal(App& app, ShellState& state, const std::string& title, const std::string& message) {
    if (state.stopping.exchange(true)) return;
    if (app.shell().on_ui_thread()) {
        // Waiting here for a dialog that this very thread must show would hang the shell; the report goes on
        // on a thread of its own. The caller and the state live until the process ends.
        App* handle = &app;
        ShellState* shared = &state;
        std::thread([handle, shared, title, message] { report_after_gate(*handle, *shared, title, message); })
            .detach();
        return;
    }
    report_after_gate(app, state, title, message);
}

void App::expect_frontend(std::shared_ptr<Logger> logger, std::string address) {
    frontend_logger_ = std::move(logger);
    frontend_address_ = std::move(address);
}

void App::page_finished(const std::string& label, const std::string& url) {
    if (page_loaded_) page_loaded_(label, url);
    if (label != MAIN_WINDOW_LABEL || !frontend_logger_) return;
    // The splash page's own load may still finish in the moment before the navigation replaces it.
    if (url.rfind(std::string(ASSET_SCHEME) + ":", 0) == 0) return;
    frontend_logger_->log("supervisor", "the window has loaded " + frontend_address_);
    frontend_logger_.reset();
}

void prepare_window_storage(App& app) { app.shell().allow_kept_storage(); }

Status show_frontend(App& app, const std::string& address, std::shared_ptr<Logger> logger) {
    return on_ui_thread<Status>(app, [&app, address, logger = std::move(logger)]() mutable -> Status {
        if (!app.shell().has_window(MAIN_WINDOW_LABEL)) return fail("The window was closed.");
        app.expect_frontend(std::move(logger), address);
        if (auto navigated = app.shell().navigate(MAIN_WINDOW_LABEL, address); !navigated)
            return fail("Could not open the app: " + navigated.error());
        return {};
    });
}

}  // namespace orvessa
