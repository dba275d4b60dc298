/*
 * Turns the fate of an installation into a question in the window and carries out the answer. The
 * callback from ask_in_window picks title, text and buttons by whether the installation was
 * removed or updated and whether a run is going on, then hands them to ask. That posts the prompt
 * through the shell's dispatch, and the index that comes back selects the answer whose act runs.
 * Restart and Quit both end in request_exit with code 0; only the restart_requested flag tells
 * them apart.
 */
#include "desktop/update_prompt.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/webview.h"

namespace orvessa {

namespace {

constexpr const char* TARGET = "supervisor";

// One button and its effect. An empty act is allowed, since it is tested before the call.
struct Answer {
    std::string label;
    bool click_only = false;
    std::function<void()> act;
};

// One notice, its default button first in the list's meaning: the answer that loses nothing.
void ask(const std::shared_ptr<App>& app, const std::shared_ptr<ShellState>& state, std::string title,
         std::string message, std::vector<Answer> answers, std::size_t default_answer) {
    std::shared_ptr<platform::WindowShell> shell = app->shell_ptr();
    shell->dispatch([shell, state, title = std::move(title), message = std::move(message),
                     answers = std::move(answers), default_answer] {
        // Ending already (a fatal report, the window closed): the next start is the new version anyway.
        if (state->stopping.load()) return;
        platform::Prompt prompt{title, message, {}, default_answer};
        for (const Answer& answer : answers) prompt.buttons.push_back({answer.label, answer.click_only});
        // The index counts along answers, so the buttons must be pushed in that same order. No
        // choice, or an index out of range, does nothing.
        shell->show_prompt(prompt, [answers](std::optional<std::size_t> chosen) {
            if (chosen && *chosen < answers.size() && answers[*chosen].act) answers[*chosen].act();
        });
    });
}

}  // namespace

// Restart and Quit end the run, and with it the page's unsaved input: only a click chooses them.
AskAboutUpdate ask_in_window(std::shared_ptr<App> app, std::shared_ptr<ShellState> state,
                             std::shared_ptr<Logger> logger) {
    return [app, state, logger](InstallationFate fate, bool running) {
        // The flag is set before request_exit, so that the exit path already finds it.
        Answer restart{RESTART_BUTTON, true, [app, state, logger] {
                           logger->log(TARGET, "restarting to finish the update");
                           state->restart_requested.store(true);
                           request_exit(*app, 0);
                       }};
        // The text is held as a bare pointer until the button is chosen, so pass only string
        // literals.
        auto quit = [app, logger](const char* why) {
            return [app, logger, why] {
                logger->log(TARGET, why);
                request_exit(*app, 0);
            };
        };
        if (fate == InstallationFate::removed) {
            // Quit needs a click only while a run could lose input.
            Answer quit_now{QUIT_BUTTON, running, quit("quitting after the removal")};
            if (!running) {
                ask(app, state, REMOVED_TITLE, REMOVED_MESSAGE, {quit_now}, 0);
                return;
            }
            Answer later{LATER_BUTTON, false, [logger] { logger->log(TARGET, "quitting after the removal put off"); }};
            ask(app, state, REMOVED_TITLE, REMOVED_MESSAGE, {later, quit_now}, 0);
            return;
        }
        if (!running) {
            ask(app, state, UPDATED_TITLE, UPDATED_MESSAGE,
                {Answer{QUIT_BUTTON, false, quit("quitting; the next start opens the updated version")}, restart}, 0);
            return;
        }
        Answer later{LATER_BUTTON, false, [logger] { logger->log(TARGET, "restart after the update put off"); }};
        ask(app, state, UPDATED_TITLE, UPDATED_MESSAGE, {later, restart}, 0);
    };
}

}  // namespace orvessa
