#include "supervision/child_service.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "platform/file.h"
#include "platform/net.h"
#include "platform/private_dir.h"
#include "platform/process.h"
#include "supervision/leftovers.h"

namespace orvessa {

namespace {

std::string code_text(bool has_code, std::int32_t code) { return has_code ? std::to_string(code) : "none"; }

std::string code_text(ExitStatus status) { return code_text(status.state == EXIT_STATE_CODE, status.code); }

// The next run of the shell reads this to end a child that this run could not stop. Failures are ignored:
// the file is a safety net, not a condition for running.
void write_pid_file(const std::filesystem::path& path, std::uint32_t pid) {
    if (!platform::create_private_directories(path.parent_path())) return;
    auto file = platform::File::open_truncate(path, 0600);
    if (!file) return;
    // Read right after the launch, while the pid still names this child.
    file->write_all(pid_record_text({pid, platform::process_start_time(pid)}));
}

}  // namespace

ChildService::ChildService(ChildServiceConfig config)
    : config_(std::move(config)), pid_file_(config_.run_dir / (config_.name + ".pid")) {}

std::string ChildService::name() const { return config_.name; }

std::optional<ProcessHandle> ChildService::current_process() {
    std::lock_guard lock(slot_mutex_);
    return slot_;
}

bool ChildService::launches_closed() const {
    return config_.launches_closed && config_.launches_closed->load();
}

void ChildService::log(const std::string& line) {
    if (config_.logger) config_.logger->log("supervisor", line);
}

Status ChildService::start() {
    const std::string stopped_text = config_.name + " was stopped before it was ready.";
    Command command;
    command.program = config_.program;
    command.arguments = config_.arguments;
    if (!config_.working_directory.empty()) command.working_directory = config_.working_directory;
    command.environment = config_.environment;

    auto run = std::make_shared<RunState>();
    {
        std::lock_guard lock(run_mutex_);
        run_ = run;
    }

    ProcessHandle handle;
    std::shared_ptr<OutputTail> output;
    {
        // Held across the launch: stop() sets stopping before it takes this mutex, so either this start sees
        // stopping and launches nothing, or stop() finds the new process in the slot and ends it.
        std::lock_guard slot_lock(slot_mutex_);
        if (stopping_) return fail(stopped_text);
        // The program on disk may no longer match the database or the other child: nothing starts from it.
        if (launches_closed())
            return fail(config_.name + " was not started: Varnholt Orvessa has been updated since it started.");
        std::weak_ptr<ChildService> weak = weak_from_this();
        output = std::make_shared<OutputTail>();
        auto launched = launch_and_watch(command, config_.logger, config_.name, [weak, run](ExitStatus status) {
            bool ready;
            {
                std::lock_guard lock(run->mutex);
                run->state = status.state;
                run->code = status.code;
                ready = run->ready;
            }
            // A service that has been dropped is never restarted.
            auto self = weak.lock();
            if (self && ready && !self->stopping_) self->restart_policy(status.state == EXIT_STATE_CODE, status.code);
        }, WhenItEnds::EndItsTree, output);
        if (!launched) return fail(config_.name + " could not be launched: " + launched.error());
        handle = *launched;
        write_pid_file(pid_file_, handle.pid);
        slot_ = handle;
    }

    const auto deadline = std::chrono::steady_clock::now() + config_.ready_timeout;
    std::uint64_t lines_seen = 0;
    for (;;) {
        platform::PeerOwner probe = platform::probe_port(config_.port, READY_PROBE_TIMEOUT);
        if (probe == platform::PeerOwner::this_user) break;
        // Any local account may bind the port first; what answers there is never shown in the window.
        if (probe == platform::PeerOwner::other_user) {
            // Like a timeout: this launch ends, and a restart that meets a stranger still reaches the notifier.
            end_launch(handle);
            return fail("Port " + std::to_string(config_.port) + " needed by the " + config_.name +
                        " is held by a program of another user on 127.0.0.1.");
        }
        // Waiting would never tell more: the answer to "whose program is this" cannot be read at all.
        if (probe == platform::PeerOwner::unchecked) {
            end_launch(handle);
            return fail("The owner of port " + std::to_string(config_.port) + " needed by the " + config_.name +
                        " could not be checked, because the system's socket tables cannot be read.");
        }
        ExitStatus status = exit_status(*handle.record);
        if (status.state != EXIT_STATE_RUNNING)
            return fail(config_.name + " exited with code " + code_text(status) + " before it was ready.");
        if (stopping_) return fail(stopped_text);
        if (std::chrono::steady_clock::now() > deadline) {
            // Ends this launch only: the service itself is not being stopped, so a restart that timed out
            // still reaches the notifier through the restart thread.
            end_launch(handle);
            return fail(config_.name + " was not ready on port " + std::to_string(config_.port) + " after " +
                        std::to_string(config_.ready_timeout.count()) + " ms.");
        }
        // A server says when it listens: a line from the program is a reason to probe again at once.
        const auto paused = std::chrono::steady_clock::now();
        lines_seen = output->wait_for_line(lines_seen, READY_PROBE_INTERVAL);
        std::this_thread::sleep_until(paused + READY_PROBE_SHORTEST_PAUSE);
    }

    // The watch thread may have seen the exit before ready was set; then it left the restart policy to us.
    // The run state's mutex makes exactly one of the two run it.
    std::uint32_t state;
    std::int32_t code;
    {
        std::lock_guard lock(run->mutex);
        run->ready = true;
        state = run->state;
        code = run->code;
    }
    if (state != EXIT_STATE_RUNNING && !stopping_) restart_policy(state == EXIT_STATE_CODE, code);
    return {};
}

void ChildService::restart_policy(bool has_code, std::int32_t code) {
    if (launches_closed()) {
        log(config_.name + " exited (code " + code_text(has_code, code) +
            "); not restarting it from an updated installation");
        notify(has_code, code);
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    bool again;
    {
        std::lock_guard lock(history_mutex_);
        // An entry "in the future" cannot happen with a monotonic clock, but is kept rather than dropped.
        std::erase_if(restart_history_, [&](auto begun) { return now - begun >= config_.restart_window; });
        again = restart_history_.size() < config_.restart_limit;
        if (again) restart_history_.push_back(now);
    }
    const std::string c = code_text(has_code, code);
    if (!again) {
        log(config_.name + " exited (code " + c + "); not restarting it again");
        notify(has_code, code);
        return;
    }
    log(config_.name + " exited (code " + c + "); starting it again");
    auto self = weak_from_this().lock();
    if (!self) return;
    try {
        std::thread([self, has_code, code]() { self->restart(has_code, code); }).detach();
    } catch (const std::system_error& e) {
        log(config_.name + " could not be restarted: " + e.what());
        notify(has_code, code);
    }
}

// The ended launch's port may stay taken for a moment after its tree is gone: a socket it closed when it was
// killed can hold the address where the system lets no listener reuse it at once (Windows without address
// reuse). A new launch that met it would fail at once, so the restart waits for the port, at most as long as a
// launch may take to be ready; after that the launch says what is wrong itself.
void ChildService::wait_for_port_release() {
    if (platform::port_is_free(config_.port)) return;
    log("port " + std::to_string(config_.port) + " is still taken; starting the " + config_.name +
        " again once it is free");
    const auto deadline = std::chrono::steady_clock::now() + config_.ready_timeout;
    while (!stopping_ && !platform::port_is_free(config_.port) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(PORT_RELEASE_POLL);
}

void ChildService::restart(bool has_code, std::int32_t code) {
    wait_for_port_release();
    auto started = start();
    if (started || stopping_) return;
    log(config_.name + " could not be restarted: " + started.error());
    notify(has_code, code);
}

void ChildService::notify(bool has_code, std::int32_t code) {
    if (stopping_ || !config_.exit_notifier) return;
    try {
        config_.exit_notifier(config_.name, has_code ? std::optional<std::int32_t>(code) : std::nullopt);
    } catch (...) {
        // The notifier belongs to the application; a fault in it must not take down this thread.
    }
}

Status ChildService::stop() {
    stopping_ = true;
    std::optional<ProcessHandle> handle;
    {
        std::lock_guard lock(slot_mutex_);
        handle = slot_;
    }
    if (handle) end_launch(*handle);
    return {};
}

void ChildService::end_launch(const ProcessHandle& handle) {
    if (exit_status(*handle.record).state != EXIT_STATE_RUNNING) return;
    kill_tree_if_running(*handle.record, handle.pid);
    if (!wait_for_exit(*handle.record, config_.stop_wait)) {
        kill_tree_if_running(*handle.record, handle.pid);
        wait_for_exit(*handle.record, config_.stop_wait);
    }
    remove_file_quietly(pid_file_);
}

}  // namespace orvessa
