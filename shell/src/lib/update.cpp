#include "lib/update.h"

#include <system_error>
#include <thread>
#include <vector>

#include "build_info.h"
#include "platform/build_id.h"
#include "platform/db_support.h"
#include "platform/process.h"
#include "platform/webview.h"

namespace orvessa {

namespace {

namespace fs = std::filesystem;

constexpr const char* TARGET = "supervisor";
constexpr std::size_t SHOWN_BUILD_ID_DIGITS = 16;

bool is_there(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Where the shell was started from, whatever has since been renamed over it.
fs::path program_path() {
    platform::ImageProbe probe = platform::probe_image(platform::current_pid());
    return probe.path;
}

std::string migrations_as_read(const RuntimeLayout& layout) {
    auto source = load_migration_source(layout.backend_build / "db");
    return source ? migration_source_digest(*source) : std::string();
}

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
        shell->show_prompt(prompt, [answers](std::optional<std::size_t> chosen) {
            if (chosen && *chosen < answers.size() && answers[*chosen].act) answers[*chosen].act();
        });
    });
}

}  // namespace

std::string shell_build() {
    std::string text = std::string("desktop ") + build_info::VERSION;
    if (auto id = platform::program_build_id(); id && !id->empty())
        text += ", shell build " + id->substr(0, SHOWN_BUILD_ID_DIGITS);
    return text;
}

Installation read_installation(const RuntimeLayout& layout, bool use_build) {
    Installation installation;
    installation.program = program_path();
    installation.shell = shell_build();
    if (!use_build) return installation;
    installation.builds = true;
    installation.backend_build = layout.backend_build;
    installation.frontend_build = layout.frontend_build;
    installation.backend_id = read_build_id(layout.backend_build);
    installation.frontend_id = read_build_id(layout.frontend_build);
    installation.migrations = migrations_as_read(layout);
    return installation;
}

std::string build_identity(const Installation& installation) {
    // The version comes first, then the apps, then what tells two shell builds of one version apart: the
    // lines earlier versions wrote stay a prefix of this one's.
    const std::string& shell = installation.shell;
    std::size_t extra = shell.find(", ");
    std::string text = shell.substr(0, extra) + ", backend " + installation.backend_id + ", frontend " +
                       installation.frontend_id;
    if (extra != std::string::npos) text += shell.substr(extra);
    return text;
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

InstallationFate settled_fate(const Installation& started) {
    for (int poll = 0;; ++poll) {
        if (is_there(started.program)) return InstallationFate::updated;
        bool apps_gone = !started.builds || (!is_there(started.backend_build) && !is_there(started.frontend_build));
        // dpkg removes the files first and the folders last: a program file gone beside app folders still
        // there is a removal under way, or a rebuild of a checkout about to write the program again.
        if (apps_gone || poll >= SETTLE_POLLS) return InstallationFate::removed;
        std::this_thread::sleep_for(INSTALLATION_POLL);
    }
}

UpdateWatch::UpdateWatch(std::shared_ptr<App> app, std::shared_ptr<ShellState> state, Installation started,
                         std::shared_ptr<Logger> logger)
    : app_(std::move(app)), state_(std::move(state)), started_(std::move(started)), logger_(std::move(logger)) {}

Status UpdateWatch::begin() {
    try {
        std::thread([self = shared_from_this()] { self->watch(); }).detach();
    } catch (const std::system_error& error) {
        return fail(std::string("The installation cannot be watched: ") + error.what());
    }
    return {};
}

void UpdateWatch::close(const std::string& why) {
    if (closed_->exchange(true)) return;
    logger_->log(TARGET, why + "; nothing more is started from the installation until a restart");
}

void UpdateWatch::watch() {
    for (;;) {
        std::this_thread::sleep_for(INSTALLATION_POLL);
        if (state_->stopping.load()) return;
        if (closed_->load()) break;  // the schema step saw the change first
        auto change = installation_change(started_);
        if (!change) continue;
        close(*change);
        break;
    }
    // A start still under way stops at its next step and asks then; one that failed has reported already.
    if (take_offer(Phase::running)) offer(true);
}

bool UpdateWatch::take_offer(Phase needed) {
    std::lock_guard lock(mutex_);
    if (offered_ || phase_ != needed) return false;
    offered_ = true;
    return true;
}

Status UpdateWatch::check_source(const MigrationSource& source) {
    if (auto change = installation_change(started_)) close(*change);
    else if (migration_source_digest(source) != started_.migrations)
        close("the backend's migrations changed after the start had read them");
    if (closed_->load()) return fail(CHANGED_DURING_START);
    return {};
}

bool UpdateWatch::start_ended(bool succeeded) {
    const Phase now = succeeded ? Phase::running : Phase::ended;
    {
        std::lock_guard lock(mutex_);
        phase_ = now;
    }
    // The start's own failure ("was not started: … has been updated") is the update's doing too.
    if (!closed_->load() || state_->stopping.load()) return false;
    if (take_offer(now)) offer(succeeded);
    return !succeeded;
}

// Restart and Quit end the run, and with it the page's unsaved input: only a click chooses them.
void UpdateWatch::offer(bool running) {
    const InstallationFate fate = settled_fate(started_);
    auto app = app_;
    auto state = state_;
    auto logger = logger_;
    Answer restart{RESTART_BUTTON, true, [app, state, logger] {
                       logger->log(TARGET, "restarting to finish the update");
                       state->restart_requested.store(true);
                       request_exit(*app, 0);
                   }};
    auto quit = [app, logger](const char* why) {
        return [app, logger, why] {
            logger->log(TARGET, why);
            request_exit(*app, 0);
        };
    };
    if (fate == InstallationFate::removed) {
        logger_->log(TARGET, "the installation was removed");
        Answer quit_now{QUIT_BUTTON, running, quit("quitting after the removal")};
        if (!running) {
            ask(app_, state_, REMOVED_TITLE, REMOVED_MESSAGE, {quit_now}, 0);
            return;
        }
        Answer later{LATER_BUTTON, false, [logger] { logger->log(TARGET, "quitting after the removal put off"); }};
        ask(app_, state_, REMOVED_TITLE, REMOVED_MESSAGE, {later, quit_now}, 0);
        return;
    }
    if (!running) {
        logger_->log(TARGET, "the start stopped before anything was migrated, for the update");
        ask(app_, state_, UPDATED_TITLE, UPDATED_MESSAGE,
            {Answer{QUIT_BUTTON, false, quit("quitting; the next start opens the updated version")}, restart}, 0);
        return;
    }
    Answer later{LATER_BUTTON, false, [logger] { logger->log(TARGET, "restart after the update put off"); }};
    ask(app_, state_, UPDATED_TITLE, UPDATED_MESSAGE, {later, restart}, 0);
}

}  // namespace orvessa
