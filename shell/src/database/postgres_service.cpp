#include "database/postgres_service.h"

#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include "database/set_aside.h"
#include "database/version_cache.h"
#include "platform/db_support.h"
#include "platform/file.h"
#include "platform/locale.h"
#include "platform/paths.h"
#include "platform/private_dir.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/whole_file.h"
#include "supervision/leftovers.h"
#include "supervision/run.h"

namespace orvessa {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* TARGET_SUPERVISOR = "supervisor";
constexpr const char* TARGET_POSTGRES = "postgres";
constexpr const char* STOPPED_BEFORE_READY = "postgres was stopped before it was ready.";
// Beside pgdata: the major version of the programs that last opened it, and which program file said so.
constexpr const char* PROGRAMS_VERSION_RECORD = "postgres-version";
// The locale a new cluster gets when the login's cannot be used here; C when even that is missing.
constexpr const char* FALLBACK_LOCALE = "C.UTF-8";
// How long a failed tool's last words may take to reach the log once it has ended.
constexpr std::chrono::seconds TOOL_OUTPUT_WAIT{5};

bool metadata_readable(const fs::path& path) {
    std::error_code ec;
    fs::file_status status = fs::status(path, ec);
    return !ec && fs::exists(status);
}

// The password file lives only while initdb runs, whatever happens in between.
class RemoveOnExit {
public:
    explicit RemoveOnExit(fs::path path) : path_(std::move(path)) {}
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;
    ~RemoveOnExit() { remove_file_quietly(path_); }

private:
    fs::path path_;
};

void forget_pid_file(const fs::path& pid_file) {
    remove_file_quietly(pid_file);
    // Only an empty folder goes; the children's pid files keep it.
    std::error_code ec;
    fs::remove(pid_file.parent_path(), ec);
}

// Password files of earlier starts that ended before they could remove theirs.
void remove_stale_password_files(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("pg-password-") && name.ends_with(".tmp")) remove_file_quietly(it->path());
    }
}

std::string code_text(const ExitStatus& status) {
    return status.state == EXIT_STATE_CODE ? std::to_string(status.code) : std::string("none");
}

}  // namespace

std::optional<std::string> major_version_of(std::string_view printed) {
    // "postgres (PostgreSQL) 17.12": the major version is the first number from 10 on, the first two before.
    static constexpr std::string_view NAME = "(PostgreSQL) ";
    std::size_t at = printed.find(NAME);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view version = printed.substr(at + NAME.size());
    auto number = [&version]() -> std::optional<std::string> {
        std::size_t n = 0;
        while (n < version.size() && version[n] >= '0' && version[n] <= '9') ++n;
        if (n == 0) return std::nullopt;
        std::string digits(version.substr(0, n));
        version.remove_prefix(n);
        return digits;
    };
    auto first = number();
    if (!first) return std::nullopt;
    if (first->size() >= 2) return first;
    if (version.empty() || version.front() != '.') return std::nullopt;
    version.remove_prefix(1);
    auto second = number();
    if (!second) return std::nullopt;
    return *first + "." + *second;
}

PostgresService::PostgresService(fs::path pg_root, fs::path pgdata, std::string password,
                                 std::shared_ptr<Logger> logger, ExitNotifier exit_notifier, std::uint16_t port,
                                 PgToolLimits limits)
    : pg_root_(std::move(pg_root)),
      pgdata_(std::move(pgdata)),
      password_(std::move(password)),
      logger_(std::move(logger)),
      exit_notifier_(std::move(exit_notifier)),
      port_(port),
      limits_(limits),
      stop_requested_(std::make_shared<std::atomic<bool>>(false)) {}

bool PostgresService::cluster_exists(const fs::path& pgdata) { return metadata_readable(pgdata / "PG_VERSION"); }

// initdb.exe and its kind on Windows: the name the system's own program search would find.
fs::path PostgresService::tool_path(std::string_view tool) const {
    return pg_root_ / "bin" / platform::program_file_names(fs::path(tool)).front();
}

Expected<Command> PostgresService::tool_command(std::string_view tool) const {
    fs::path path = tool_path(tool);
    if (!metadata_readable(path)) return fail("The bundled Postgres is incomplete: " + path_text(path) + " is missing.");
    Command command;
    command.program = path;
    // The server's and the tools' messages are matched and read in English.
    command.environment.emplace_back("LC_MESSAGES", "C");
    return command;
}

Expected<Command> PostgresService::pg_ctl_command(std::string_view action) const {
    auto command = tool_command("pg_ctl");
    if (!command) return command;
    command->arguments.push_back(std::string(action));
    // pg_ctl start hands "-D <folder>" to /bin/sh inside double quotes, where $, ` and \ still count; from
    // its environment the folder reaches the server without any command line.
    command->environment.emplace_back("PGDATA", path_text(pgdata_));
    return command;
}

Status PostgresService::pg_ctl_stop(std::string_view mode, bool part_of_start) {
    auto command = pg_ctl_command("stop");
    if (!command) return fail(command.error());
    command->arguments.insert(command->arguments.end(),
                              {"-m", std::string(mode), "-w", "-t", std::to_string(limits_.server_stop.count())});
    RunControl control;
    if (part_of_start) control = start_tool_control(limits_.stop, false);
    control.limit = limits_.stop;
    control.tail = std::make_shared<OutputTail>();
    Status stopped = run_to_completion(*command, TARGET_POSTGRES, "Stopping the database", logger_, control);
    if (part_of_start) tool_ended();
    if (!stopped) log_tool_failure(stopped.error(), "pg_ctl", *control.tail);
    return stopped;
}

RunControl PostgresService::start_tool_control(std::chrono::seconds limit, bool record) {
    RunControl control;
    control.limit = limit;
    control.on_launch = [this, record](const ProcessHandle& tool) {
        if (record) record_tool(tool.pid);
        std::lock_guard lock(launch_mutex_);
        running_tool_ = std::make_shared<ProcessHandle>(tool);
        // The stop came between the launch and now: it found no tool to end.
        if (stop_requested_->load()) kill_tree_if_running(*tool.record, tool.pid);
    };
    return control;
}

void PostgresService::tool_ended() {
    std::lock_guard lock(launch_mutex_);
    running_tool_ = nullptr;
}

void PostgresService::log_tool_failure(const std::string& failure, std::string_view tool, OutputTail& tail) const {
    (void)tail.wait_until_ended(TOOL_OUTPUT_WAIT);
    std::string said = tail.last_error_line();
    if (said.empty()) return;
    logger_->log(TARGET_SUPERVISOR, failure + " (" + std::string(tool) + " said: " + said + ")");
}

Status PostgresService::check_programs_folder() const {
    // PostgreSQL's tools run each other through a command interpreter, with their own folder in double
    // quotes; there these characters would be read as commands or variables, never as a folder name.
    const std::string folder = path_text(pg_root_);
    auto read = platform::character_read_inside_quotes(folder);
    if (!read) return {};
    return fail("The PostgreSQL programs in " + folder + " cannot run there, because PostgreSQL's own tools cannot "
                "work from a folder whose path holds the character " + std::string(1, *read) +
                "; move them to another folder.");
}

Status PostgresService::deal_with_lock_file() {
    LockFileState state = check_lock_file(pgdata_, tool_path("postgres"));
    if (const auto* ours = std::get_if<LockOursRunning>(&state)) {
        const std::string pid = std::to_string(ours->pid);
        logger_->log(TARGET_SUPERVISOR, "stopping the database an earlier run left running (pid " + pid + ")");
        if (!pg_ctl_stop("fast", true)) kill_process_tree(ours->pid);
        if (!wait_until_gone(ours->pid, limits_.server_stop))
            return fail("The database an earlier run started (pid " + pid + ") could not be stopped.");
    } else if (std::holds_alternative<LockStale>(state)) {
        logger_->log(TARGET_SUPERVISOR, "removing the lock file a database that is no longer running left behind");
        std::error_code ec;
        fs::remove(pgdata_ / "postmaster.pid", ec);
        if (ec) return fail(error_text_of(ec));
    }
    return {};
}

fs::path PostgresService::data_folder() const { return pgdata_.has_parent_path() ? pgdata_.parent_path() : pgdata_; }

fs::path PostgresService::tool_pid_file() const { return data_folder() / "run" / "postgres-tool.pid"; }

fs::path PostgresService::cluster_in_making() const {
    fs::path side = pgdata_;
    side += ".new";
    return side;
}

void PostgresService::end_leftover_tool() {
    // Its start time is recorded with it: after a reboot the pid may run the same programs for another data
    // folder, whose tree must not be ended. A file of the pid alone, as earlier versions wrote it, is judged by
    // its program only.
    if (auto record = read_pid_record(tool_pid_file())) {
        const std::vector<fs::path> tools{tool_path("initdb"), tool_path("pg_ctl"), tool_path("postgres")};
        if (auto program = recorded_process_program(*record, tools)) {
            const std::string pid = std::to_string(record->pid);
            logger_->log(TARGET_SUPERVISOR, "ending the " + path_bytes(program->filename()) +
                                                " an earlier run left running (pid " + pid + ")");
            kill_process_tree(record->pid);
            wait_until_gone(record->pid, limits_.server_stop);
        }
    }
    forget_tool();
}

void PostgresService::record_tool(std::uint32_t pid) const {
    (void)platform::create_private_directories(tool_pid_file().parent_path());
    (void)platform::write_file_bytes(tool_pid_file(), pid_record_text(record_of(pid)));
}

void PostgresService::forget_tool() const { forget_pid_file(tool_pid_file()); }

Status PostgresService::check_cluster_version() {
    auto stored = platform::read_file_bytes(pgdata_ / "PG_VERSION");
    if (!stored)
        return fail("The database version file " + path_text(pgdata_ / "PG_VERSION") + " could not be read: " +
                    stored.error());
    const std::string cluster_major(trim_unicode(sanitize_utf8(*stored)));
    // "postgres -V" is asked once per program file, not at every start. What is remembered only ever confirms a
    // match: a cluster the record calls foreign is judged by the programs' own answer.
    const fs::path record = data_folder() / PROGRAMS_VERSION_RECORD;
    if (remembered_major_version(record, tool_path("postgres")) == cluster_major) return {};
    auto programs_major = programs_major_version();
    if (!programs_major) return fail(programs_major.error());
    if (cluster_major == *programs_major) {
        remember_major_version(record, tool_path("postgres"), *programs_major);
        return {};
    }
    return fail("The database in " + path_text(pgdata_) + " was created by PostgreSQL " + cluster_major +
                ", but this version of Varnholt Orvessa runs PostgreSQL " + *programs_major +
                ", which cannot open it. The folder has been left as it is.");
}

Expected<std::string> PostgresService::programs_major_version() {
    auto command = tool_command("postgres");
    if (!command) return fail(command.error());
    command->arguments = {"-V"};
    auto printed = run_for_output(*command, TARGET_POSTGRES, "Reading the database version", logger_,
                                  start_tool_control(limits_.version, false));
    tool_ended();
    if (stop_requested_->load()) return fail(STOPPED_BEFORE_READY);
    if (!printed) return fail(printed.error());
    auto major = major_version_of(*printed);
    if (!major)
        return fail("The bundled Postgres did not tell its version (it printed \"" +
                    std::string(trim_unicode(sanitize_utf8(*printed))) + "\").");
    return *major;
}

Status PostgresService::initialise_cluster() {
    const fs::path folder = data_folder();
    // The user's cluster may sit under another name of a restore's; a new, empty one would hide it.
    if (auto clear = check_nothing_set_aside(folder); !clear) return clear;
    if (auto made = platform::create_private_directories(folder); !made) return fail(made.error());
    std::error_code ec;
    // What a start cut short during initdb left: never a usable cluster, never the user's data, and a
    // password file that must not outlive the start that wrote it.
    const fs::path side = cluster_in_making();
    fs::remove_all(side, ec);
    if (ec) return fail(error_text_of(ec));
    remove_stale_password_files(folder);

    // The password reaches initdb through a file, never a command line; the file is made fresh so that it is
    // private to the user from its first byte, and it is gone again before this returns.
    fs::path password_file = folder / ("pg-password-" + std::to_string(platform::current_pid()) + ".tmp");
    remove_file_quietly(password_file);
    RemoveOnExit remove_password_file(password_file);
    if (auto written = platform::write_file_bytes(password_file, password_ + "\n", 0600); !written)
        return fail(written.error());

    auto command = tool_command("initdb");
    if (!command) return fail(command.error());
    // The cluster is made beside its place and moved there whole: pgdata exists only once initdb has
    // succeeded, so a start cut short leaves nothing that a later start would take for a cluster.
    command->arguments = {"--pgdata=" + path_text(side),            "--auth=scram-sha-256",
                          "--username=" + std::string(DB_USER),     "--pwfile=" + path_text(password_file),
                          "--encoding=UTF8",                        "--lc-messages=C"};
    // initdb takes the cluster's locale from the login's settings and refuses outright when they name a
    // locale this machine lacks (ssh from another system often sends LC_CTYPE=UTF-8).
    if (auto at_fault = platform::unusable_login_locale()) {
        const std::string fallback = platform::locale_usable(FALLBACK_LOCALE) ? FALLBACK_LOCALE : "C";
        logger_->log(TARGET_SUPERVISOR, "the login's locale cannot be used for the database (" + *at_fault +
                                            " names a locale this machine does not have); it uses " + fallback);
        command->arguments.push_back("--locale=" + fallback);
    }
    RunControl control = start_tool_control(limits_.initdb, true);
    control.tail = std::make_shared<OutputTail>();
    Status made = run_to_completion(*command, TARGET_POSTGRES, "Setting up the database", logger_, control);
    tool_ended();
    forget_tool();
    if (!made) {
        fs::remove_all(side, ec);
        if (stop_requested_->load()) return fail(STOPPED_BEFORE_READY);
        log_tool_failure(made.error(), "initdb", *control.tail);
        return made;
    }
    // An empty folder where the cluster belongs is no obstacle: Linux renames a folder over an empty one, Windows
    // over none. A folder with anything in it stays, and the rename then fails naming it.
    std::error_code ignored;
    if (fs::is_directory(pgdata_, ignored) && fs::is_empty(pgdata_, ignored)) fs::remove(pgdata_, ignored);
    fs::rename(side, pgdata_, ec);
    if (ec) {
        std::string reason = error_text_of(ec);
        fs::remove_all(side, ec);
        return fail("The database folder " + path_text(pgdata_) + " could not be put in place: " + reason);
    }
    // The move must survive a power cut as much as the files inside it.
    (void)platform::sync_directory(folder);
    return {};
}

Status PostgresService::ensure_app_database() {
    auto connection = connect(*this, MAINTENANCE_DATABASE);
    if (!connection) return fail(connection.error());
    auto rows = connection->query_rows("SELECT 1 FROM pg_database WHERE datname = $1", {APP_DATABASE});
    if (!rows) return fail(rows.error());
    if (rows->empty()) {
        if (auto created = connection->run_script("CREATE DATABASE \"" + std::string(APP_DATABASE) + "\"");
            !created)
            return fail(created.error());
    }
    connection->close();
    return {};
}

Status PostgresService::start() {
    if (auto prepared = prepare_cluster(); !prepared) return prepared;
    auto launch = launch_until_ready();
    // The system would not create the server's process, or the server its startup process (on Windows a scanner
    // may hold a program for a moment): the cluster was never opened, so a second launch is safe, once the first
    // one's record is gone.
    if (!launch && server_not_created_.exchange(false) && !stop_requested_->load()) {
        wait_for_launch_record();
        logger_->log(TARGET_SUPERVISOR, "the database server's processes could not be created; trying once more");
        launch = launch_until_ready();
    }
    if (!launch) return fail(launch.error());
    if (auto ensured = ensure_app_database(); !ensured) return ensured;
    start_watcher(std::move(*launch));
    return {};
}

Expected<std::shared_ptr<ProcessHandle>> PostgresService::launch_until_ready() {
    auto start_output = std::make_shared<OutputTail>();
    // pg_ctl's "could not start server: <reason>" (a colon, unlike its "could not start server" after a server
    // that ended), and the server's when it could not create its startup process.
    start_output->watch_for({"could not start server: ", "could not fork startup process"});
    auto launch = launch_server(start_output);
    if (!launch) return fail(launch.error());
    if (auto ready = wait_until_ready(**launch, *start_output); !ready) return fail(ready.error());
    return *launch;
}

void PostgresService::wait_for_launch_record() {
    std::shared_future<void> record_gone;
    {
        std::lock_guard<std::mutex> lock(launch_mutex_);
        record_gone = launch_record_gone_;
    }
    if (record_gone.valid()) (void)record_gone.wait_for(limits_.server_stop);
}

Status PostgresService::prepare_cluster() {
    // A service that was stopped already touches nothing: no version check, no initdb.
    if (stop_requested_->load()) return fail(STOPPED_BEFORE_READY);
    if (auto usable = check_programs_folder(); !usable) return usable;
    if (cluster_exists(pgdata_)) {
        // Before anything touches the folder: a cluster of another major version is not ours to start.
        if (auto same = check_cluster_version(); !same) return same;
        if (auto handled = deal_with_lock_file(); !handled) return handled;
    }
    end_leftover_tool();
    if (before_launch_) {
        if (auto done = before_launch_(); !done) return done;
    }
    if (!cluster_exists(pgdata_)) {
        if (auto initialised = initialise_cluster(); !initialised) return initialised;
    }
    return {};
}

Expected<std::shared_ptr<ProcessHandle>> PostgresService::launch_server(std::shared_ptr<OutputTail> start_output) {
    // Held from the flag check to the publication of the handle, so that a stop() either sees this launch or
    // makes it never happen.
    std::lock_guard<std::mutex> lock(launch_mutex_);
    if (stop_requested_->load()) return fail(STOPPED_BEFORE_READY);
    auto command = pg_ctl_command("start");
    if (!command) return fail(command.error());
    // -k with an empty folder turns the Unix-domain socket off: the server is reached on 127.0.0.1 only, and a
    // build whose compiled-in socket folder the user may not write to (Debian's /var/run/postgresql) still starts.
    // Double quotes, since both /bin/sh and the Windows command line read "" as an empty argument (Windows keeps
    // '' as two characters).
    command->arguments.insert(command->arguments.end(),
                              {"-w", "-t", std::to_string(limits_.ready.count()), "-o",
                               "-p " + std::to_string(port_) + " -h " + DB_HOST + " -k \"\""});
    // The server inherits pg_ctl's pipes, so its own log keeps arriving under "postgres" while it runs.
    // Recorded while it runs, so that a run killed meanwhile has its pg_ctl ended by the next one. Its watch
    // thread removes the record when it ends and says so, for the stop to wait on.
    auto forgotten = std::make_shared<std::promise<void>>();
    std::shared_future<void> record_gone = forgotten->get_future().share();
    auto handle = launch_and_watch(
        *command, logger_, TARGET_POSTGRES,
        [pid_file = tool_pid_file(), forgotten](ExitStatus) {
            forget_pid_file(pid_file);
            forgotten->set_value();
        },
        WhenItEnds::LeaveItsTree, std::move(start_output));
    if (!handle) return fail("postgres could not be launched: " + handle.error());
    record_tool(handle->pid);
    // Its exit may have come before the record; then the callback found nothing to remove.
    if (exit_status(*handle->record).state != EXIT_STATE_RUNNING) forget_tool();
    auto launch = std::make_shared<ProcessHandle>(std::move(*handle));
    launch_slot_ = launch;
    launch_record_gone_ = std::move(record_gone);
    return launch;
}

// The client library's own words when its connect time-out ran out before the server answered.
constexpr const char* CONNECT_TIMED_OUT = "timeout expired";

Status PostgresService::wait_until_ready(const ProcessHandle& launch, OutputTail& start_output) {
    const Clock::time_point deadline = Clock::now() + limits_.ready;
    std::uint64_t lines_seen = 0;
    // What the server last answered: a wait that runs out while a slow try is still under way names that, not
    // the client's own time-out.
    std::string last_answer;
    for (;;) {
        auto probe = open_connection(*this, MAINTENANCE_DATABASE);
        if (probe) {
            probe->close();
            return {};
        }
        ConnectError failed = probe.error();
        if (failed.text != CONNECT_TIMED_OUT) last_answer = failed.text;
        else if (!last_answer.empty()) failed.text = last_answer;
        auto status = judge_failed_probe(failed, launch, start_output, deadline);
        if (!status) return fail(status.error());
        // The server says when it accepts connections, and pg_ctl, which looks only every tenth of a second,
        // says so up to a tenth later before it ends: a line from either is when to try again, not a retry
        // interval later. A server that says a lot while it starts is tried at most every shortest pause.
        if (status->state == EXIT_STATE_RUNNING) {
            const Clock::time_point paused = Clock::now();
            lines_seen = start_output.wait_for_line(lines_seen, PG_READY_RETRY);
            std::this_thread::sleep_until(paused + PG_READY_SHORTEST_PAUSE);
        } else {
            std::this_thread::sleep_for(PG_READY_RETRY);
        }
    }
}

Expected<ExitStatus> PostgresService::judge_failed_probe(const ConnectError& probe, const ProcessHandle& launch,
                                                         OutputTail& start_output,
                                                         std::chrono::steady_clock::time_point deadline) {
    // Another account's program on the port will not turn into our server; nothing was sent to it.
    if (probe.foreign_listener || probe.owner_unchecked) {
        (void)stop();
        return fail(probe.text);
    }
    ExitStatus status = exit_status(*launch.record);
    bool failed_exit = status.state == EXIT_STATE_UNKNOWN || (status.state == EXIT_STATE_CODE && status.code != 0);
    if (failed_exit) {
        std::string failure = "postgres exited with code " + code_text(status) + " before it was ready.";
        log_tool_failure(failure, "pg_ctl", start_output);
        // The system would not create the server's process, or the server's own first one: no refusal of the
        // cluster, which the startup process never opened.
        if (start_output.heard_watched())
            server_not_created_.store(true);
        else
            refused_.store(true);
        return fail(failure);
    }
    if (stop_requested_->load()) return fail(STOPPED_BEFORE_READY);
    // pg_ctl ends with 0 once the server has come up; a server that is gone by now ended by itself, and no amount
    // of waiting brings it back.
    if (status.state == EXIT_STATE_CODE &&
        !std::holds_alternative<LockOursRunning>(check_lock_file(pgdata_, tool_path("postgres")))) {
        std::string failure = "postgres ended by itself before it was ready.";
        log_tool_failure(failure, "postgres", start_output);
        refused_.store(true);
        return fail(failure);
    }
    if (Clock::now() > deadline) {
        (void)stop();
        return fail("postgres was not ready after " + std::to_string(limits_.ready.count()) + " seconds (" +
                    probe.text + ").");
    }
    return status;
}

void PostgresService::start_watcher(std::shared_ptr<ProcessHandle> launch) {
    if (!exit_notifier_) return;
    std::thread([pgdata = pgdata_, postgres_exe = tool_path("postgres"), launch = std::move(launch),
                 stop_requested = stop_requested_, logger = logger_, notifier = exit_notifier_] {
        for (;;) {
            std::this_thread::sleep_for(PG_WATCH_INTERVAL);
            if (stop_requested->load()) return;
            if (std::holds_alternative<LockOursRunning>(check_lock_file(pgdata, postgres_exe))) continue;
            // A shutdown that is under way also empties the lock file; give it a moment to show itself.
            std::this_thread::sleep_for(PG_WATCH_SECOND_LOOK);
            if (stop_requested->load()) return;
            logger->log(TARGET_SUPERVISOR, "the database stopped by itself");
            ExitStatus status = exit_status(*launch->record);
            std::optional<std::int32_t> code;
            if (status.state == EXIT_STATE_CODE) code = status.code;
            notifier("database", code);
            return;
        }
    }).detach();
}

Status PostgresService::stop() {
    stop_requested_->store(true);
    std::shared_ptr<ProcessHandle> launch, tool;
    std::shared_future<void> launch_record_gone;
    {
        std::lock_guard<std::mutex> lock(launch_mutex_);
        launch = std::exchange(launch_slot_, nullptr);
        launch_record_gone = std::exchange(launch_record_gone_, {});
        tool = running_tool_;
    }
    // A start still in initdb, the version question or an earlier server's stop: that tool ends now, and the
    // start gives up as soon as it returns.
    if (tool) kill_tree_if_running(*tool->record, tool->pid);
    if (!launch) return {};
    end_server(*launch);
    // pg_ctl start ends once it sees the server gone, if it had not ended long before. Its record goes on its
    // watch thread; waiting for that means nothing of this service touches the data folder once stop() has
    // returned, when the caller may copy, move or remove it.
    if (launch_record_gone.valid()) (void)launch_record_gone.wait_for(limits_.server_stop);
    return {};
}

void PostgresService::end_server(const ProcessHandle& launch) {
    // No lock file: the server never got as far as writing it, so ending pg_ctl's tree ends everything.
    if (!metadata_readable(pgdata_ / "postmaster.pid")) {
        kill_tree_if_running(*launch.record, launch.pid);
        return;
    }
    if (!pg_ctl_stop("fast", false)) {
        kill_tree_if_running(*launch.record, launch.pid);
        (void)pg_ctl_stop("immediate", false);
    }
}

}  // namespace orvessa
