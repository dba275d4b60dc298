/*
 * Notices that the installed files changed under a running start and leads from there to the offer
 * of a restart. read_installation takes the identities to compare with, watch_installation hands
 * them to a detached thread, and watch compares them anew at each poll through
 * installation_change. At the first change the thread closes the shared launch flag, has the
 * question shown through the window shell and ends. The stop flag in ShellState ends it earlier.
 */
#include "lib/update.h"

#include <system_error>
#include <thread>

#include "platform/db_support.h"
#include "platform/process.h"

namespace orvessa {

namespace {

void offer_restart(const std::shared_ptr<App>& app, const std::shared_ptr<ShellState>& state,
                   const std::shared_ptr<Logger>& logger) {
    std::shared_ptr<platform::WindowShell> shell = app->shell_ptr();
    // The question is queued and raised later, away from the watching thread, which ends
    // meanwhile; the captured shared pointers keep the objects alive until then.
    shell->dispatch([shell, app, state, logger] {
        // Ending already (a fatal report, the window closed): the next start is the new version anyway.
        if (state->stopping.load()) return;
        shell->show_question_dialog(UPDATED_TITLE, UPDATED_MESSAGE, RESTART_BUTTON, LATER_BUTTON,
                                    [app, state, logger](bool restart) {
                                        if (!restart) {
                                            logger->log("supervisor", "restart after the update put off");
                                            return;
                                        }
                                        logger->log("supervisor", "restarting to finish the update");
                                        // Stored before the exit is requested, so that whatever
                                        // runs at the exit already finds it set.
                                        state->restart_requested.store(true);
                                        request_exit(*app, 0);
                                    });
    });
}

void watch(std::shared_ptr<App> app, std::shared_ptr<ShellState> state, Installation started,
           std::shared_ptr<std::atomic<bool>> launches_closed, std::shared_ptr<Logger> logger) {
    for (;;) {
        // The sleep comes first, so the stop flag is read right before the files are. After a stop
        // the thread can linger for up to about one interval.
        std::this_thread::sleep_for(INSTALLATION_POLL);
        if (state->stopping.load()) return;
        auto change = installation_change(started);
        if (!change) continue;
        // Closed before the user is asked, so the flag is already set while the question waits for
        // an answer.
        launches_closed->store(true);
        logger->log("supervisor", *change + "; nothing more is started from the installation until a restart");
        offer_restart(app, state, logger);
        return;
    }
}

}  // namespace

Installation read_installation(const RuntimeLayout& layout, bool use_build) {
    Installation installation;
    if (!use_build) return installation;
    installation.builds = true;
    installation.backend_build = layout.backend_build;
    installation.frontend_build = layout.frontend_build;
    installation.backend_id = read_build_id(layout.backend_build);
    installation.frontend_id = read_build_id(layout.frontend_build);
    return installation;
}

std::optional<std::string> installation_change(const Installation& started) {
    if (platform::probe_image(platform::current_pid()).replaced) return "the shell's program file was replaced";
    if (!started.builds) return std::nullopt;
    // The backend is compared first and the first difference is returned, so when both builds
    // changed only the backend is named.
    for (const auto& [name, folder, id] : {std::tuple{"backend", started.backend_build, started.backend_id},
                                           std::tuple{"frontend", started.frontend_build, started.frontend_id}}) {
        std::string now = read_build_id(folder);
        if (now != id) return std::string("the ") + name + " build changed from " + id + " to " + now;
    }
    return std::nullopt;
}

Status watch_installation(std::shared_ptr<App> app, std::shared_ptr<ShellState> state, Installation started,
                          std::shared_ptr<std::atomic<bool>> launches_closed, std::shared_ptr<Logger> logger) {
    try {
        // Nobody joins this thread, so it takes its own values and shared references and uses
        // nothing of the caller's stack.
        std::thread(watch, std::move(app), std::move(state), std::move(started), std::move(launches_closed),
                    std::move(logger))
            .detach();
    } catch (const std::system_error& error) {
        return fail(std::string("The installation cannot be watched: ") + error.what());
    }
    return {};
}

}  // namespace orvessa
