#include "supervision/process.h"

#include <system_error>
#include <thread>

#include "platform/process.h"

namespace orvessa {

namespace {

// Reaps the ended process and stores the outcome. Runs with the record's mutex held, so that the pid stays
// taken (the process is a zombie until now) for as long as anyone holding the mutex sees "running".
void store_exit_locked(ExitRecord& record, std::uint32_t pid, bool ended) {
    std::optional<std::int32_t> code;
    if (ended) code = platform::reap_child(pid);
    if (code) {
        record.state = EXIT_STATE_CODE;
        record.code = *code;
    } else {
        record.state = EXIT_STATE_UNKNOWN;
        record.code = 0;
    }
}

ExitStatus watch_once(std::uint32_t pid, ExitRecord& record, WhenItEnds when_it_ends) {
    bool ended = platform::wait_for_child_end(pid);
    // The ended process is not reaped yet, so its id still names its process group and nothing else: a
    // server it forked (a launcher's worker holding the port) is found there even after being orphaned.
    if (ended && when_it_ends == WhenItEnds::EndItsTree) platform::kill_tree(pid);
    ExitStatus status{};
    {
        std::lock_guard lock(record.mutex);
        store_exit_locked(record, pid, ended);
        status = {record.state, record.code};
    }
    record.exited.notify_all();
    return status;
}

// Without a log the pipes must still be emptied, or a talkative child blocks on a full pipe.
void drain(platform::ReadPipe stream) {
    std::thread([stream = std::move(stream)]() mutable {
        char buffer[8192];
        while (stream.read(buffer, sizeof buffer) > 0) {
        }
    }).detach();
}

void capture(const std::shared_ptr<Logger>& logger, const std::string& target, platform::ReadPipe stream,
             const std::shared_ptr<OutputTail>& tail) {
    try {
        if (logger && tail) {
            tail->stream_opened();
            try {
                capture_output(
                    logger, target, std::move(stream), [tail](std::string_view line) { tail->add_line(line); },
                    [tail] { tail->stream_ended(); });
            } catch (const std::system_error&) {
                tail->stream_ended();
                throw;
            }
        } else if (logger) {
            capture_output(logger, target, std::move(stream));
        } else {
            drain(std::move(stream));
        }
    } catch (const std::system_error&) {
        // No thread for this stream: the pipe closes, and the child sees a broken pipe if it writes.
    }
}

}  // namespace

Expected<LaunchedProcess> launch_hidden(const Command& command) {
    platform::SpawnRequest request{command.program, command.arguments, command.working_directory,
                                   command.environment, command.private_files};
    auto spawned = platform::spawn_hidden(request);
    if (!spawned) return fail(spawned.error());
    LaunchedProcess launched;
    launched.pid = spawned->pid;
    launched.stdout_pipe = platform::ReadPipe(std::move(spawned->stdout_read));
    launched.stderr_pipe = platform::ReadPipe(std::move(spawned->stderr_read));
    return launched;
}

void watch_exit(std::uint32_t pid, std::shared_ptr<ExitRecord> record) { watch_exit(pid, std::move(record), {}); }

void watch_exit(std::uint32_t pid, std::shared_ptr<ExitRecord> record, ExitCallback on_exit,
                WhenItEnds when_it_ends) {
    try {
        std::thread([pid, record, on_exit = std::move(on_exit), when_it_ends]() {
            ExitStatus status = watch_once(pid, *record, when_it_ends);
            if (on_exit) on_exit(status);
        }).detach();
    } catch (const std::system_error&) {
        // No thread to watch it: end the process now rather than leave a record that never changes.
        {
            std::lock_guard lock(record->mutex);
            platform::kill_tree(pid);
        }
        watch_once(pid, *record, when_it_ends);
    }
}

ExitStatus exit_status(ExitRecord& record) {
    std::lock_guard lock(record.mutex);
    return {record.state, record.code};
}

bool wait_for_exit(ExitRecord& record, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(record.mutex);
    while (record.state == EXIT_STATE_RUNNING) {
        if (record.exited.wait_until(lock, deadline) == std::cv_status::timeout)
            return record.state != EXIT_STATE_RUNNING;
    }
    return true;
}

void kill_tree_if_running(ExitRecord& record, std::uint32_t pid) {
    std::lock_guard lock(record.mutex);
    if (record.state == EXIT_STATE_RUNNING) kill_process_tree(pid);
}

void kill_process_tree(std::uint32_t pid) { platform::kill_tree(pid); }

void remove_file_quietly(const std::filesystem::path& path) { platform::unlink_quietly(path); }

void OutputTail::add_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty()) return;
    // PostgreSQL's tools say "<program>: error: ..." and its server "FATAL:", "PANIC:" or "ERROR:".
    bool error = false;
    for (std::string_view mark : {"error: ", "FATAL: ", "PANIC: ", "ERROR: "})
        error = error || line.find(mark) != std::string_view::npos;
    {
        std::lock_guard lock(mutex_);
        last_line_ = line;
        if (error) last_error_ = line;
        for (const std::string& phrase : watched_)
            heard_watched_ = heard_watched_ || line.find(phrase) != std::string_view::npos;
        ++lines_;
    }
    changed_.notify_all();
}

void OutputTail::stream_opened() {
    std::lock_guard lock(mutex_);
    ++open_streams_;
}

void OutputTail::stream_ended() {
    {
        std::lock_guard lock(mutex_);
        --open_streams_;
    }
    changed_.notify_all();
}

bool OutputTail::wait_until_ended(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return open_streams_ <= 0; });
}

std::uint64_t OutputTail::wait_for_line(std::uint64_t seen, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return lines_ > seen; });
    return lines_;
}

void OutputTail::watch_for(std::vector<std::string> phrases) {
    std::lock_guard lock(mutex_);
    watched_ = std::move(phrases);
}

bool OutputTail::heard_watched() {
    std::lock_guard lock(mutex_);
    return heard_watched_;
}

std::string OutputTail::last_error_line() {
    std::lock_guard lock(mutex_);
    return last_error_.empty() ? last_line_ : last_error_;
}

Expected<ProcessHandle> launch_and_watch(const Command& command, const std::shared_ptr<Logger>& logger,
                                         const std::string& target) {
    return launch_and_watch(command, logger, target, {});
}

Expected<ProcessHandle> launch_and_watch(const Command& command, const std::shared_ptr<Logger>& logger,
                                         const std::string& target, ExitCallback on_exit,
                                         WhenItEnds when_it_ends, std::shared_ptr<OutputTail> tail) {
    auto launched = launch_hidden(command);
    if (!launched) return fail(launched.error());
    capture(logger, target, std::move(launched->stdout_pipe), tail);
    capture(logger, target, std::move(launched->stderr_pipe), tail);
    ProcessHandle handle;
    handle.record = std::make_shared<ExitRecord>();
    handle.pid = launched->pid;
    watch_exit(handle.pid, handle.record, std::move(on_exit), when_it_ends);
    return handle;
}

}  // namespace orvessa
