#pragma once
// The private PostgreSQL server: created on first start, started on 127.0.0.1 at the chosen port, ready with
// the application database before start() returns, stopped at the end, watched while it runs.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "database/connection.h"
#include "database/server_lock.h"
#include "log/logger.h"
#include "platform/expected.h"
#include "supervision/exit_notifier.h"
#include "supervision/process.h"
#include "supervision/run.h"
#include "supervision/service.h"

namespace orvessa {

inline constexpr std::chrono::seconds PG_READY_TIMEOUT{120};
inline constexpr std::chrono::seconds PG_STOP_TIMEOUT{30};
inline constexpr std::chrono::milliseconds PG_READY_RETRY{200};
inline constexpr std::chrono::milliseconds PG_READY_SHORTEST_PAUSE{20};
inline constexpr std::chrono::seconds PG_WATCH_INTERVAL{5};
inline constexpr std::chrono::seconds PG_WATCH_SECOND_LOOK{1};

// How long each of PostgreSQL's tools may take before its tree is ended and the start fails naming it, and how long
// the server may take to accept the first login.
struct PgToolLimits {
    std::chrono::seconds version{60};  // postgres -V
    std::chrono::seconds initdb{600};  // a first cluster on a slow disk
    std::chrono::seconds stop{PG_STOP_TIMEOUT + std::chrono::seconds(30)};  // pg_ctl stop, itself bounded by -t
    std::chrono::seconds ready{PG_READY_TIMEOUT};  // from pg_ctl start to the first login
    std::chrono::seconds server_stop{PG_STOP_TIMEOUT};  // for a server asked to stop, before it is killed
};

// The major version in the output of "postgres -V" ("17" of "postgres (PostgreSQL) 17.12", "9.6" of 9.6.24), as
// PG_VERSION holds it.
std::optional<std::string> major_version_of(std::string_view printed);

class PostgresService final : public Service {
public:
    // An empty notifier means that no watcher runs.
    PostgresService(std::filesystem::path pg_root, std::filesystem::path pgdata, std::string password,
                    std::shared_ptr<Logger> logger, ExitNotifier exit_notifier, std::uint16_t port,
                    PgToolLimits limits = {});

    std::string name() const override { return "postgres"; }
    Status start() override;
    // Always succeeds; failures along the way are absorbed.
    Status stop() override;

    // True when the metadata of <pgdata>/PG_VERSION can be read.
    static bool cluster_exists(const std::filesystem::path& pgdata);

    // <pg_root>/bin/<name>
    std::filesystem::path tool_path(std::string_view tool) const;
    // The program with LC_MESSAGES=C, or "The bundled Postgres is incomplete: {path} is missing."
    Expected<Command> tool_command(std::string_view tool) const;

    // Runs in start() once no earlier server runs on pgdata and before a server is launched on it; its failure
    // ends start(). Set before start().
    void set_before_launch(std::function<Status()> step) { before_launch_ = std::move(step); }

    // Whether start() failed because the server, once launched, ended before it was ready: the cluster refused
    // to start, rather than a check or a wait before it.
    bool refused_to_start() const { return refused_.load(); }

    std::uint16_t port() const { return port_; }
    const std::string& password() const { return password_; }
    const std::filesystem::path& pgdata() const { return pgdata_; }
    const std::filesystem::path& pg_root() const { return pg_root_; }

private:
    Expected<Command> pg_ctl_command(std::string_view action) const;
    // A stop of the server this start found running can itself be ended by stop(); the final one cannot.
    Status pg_ctl_stop(std::string_view mode, bool part_of_start);
    void end_server(const ProcessHandle& launch);
    // Lets stop() end the tool that start() runs (initdb, postgres -V, pg_ctl stop), also one launched just
    // as the stop came.
    RunControl start_tool_control(std::chrono::seconds limit, bool record);
    void tool_ended();
    // The failure with the last error line the tool printed, under "supervisor".
    void log_tool_failure(const std::string& failure, std::string_view tool, OutputTail& tail) const;
    Status check_programs_folder() const;
    Status deal_with_lock_file();
    Status check_cluster_version();
    Expected<std::string> programs_major_version();
    Status initialise_cluster();
    // The folder that holds pgdata, and where initdb makes the cluster before it is moved into place.
    std::filesystem::path data_folder() const;
    std::filesystem::path cluster_in_making() const;
    // The pid of the PostgreSQL program (initdb, pg_ctl) that runs for this service right now, recorded so
    // that the next run can end one that this run left behind.
    std::filesystem::path tool_pid_file() const;
    void record_tool(std::uint32_t pid) const;
    void forget_tool() const;
    void end_leftover_tool();
    // The steps of start(), in their order.
    Status prepare_cluster();
    // pg_ctl start, its output into `start_output`; the handle is published in launch_slot_.
    Expected<std::shared_ptr<ProcessHandle>> launch_server(std::shared_ptr<OutputTail> start_output);
    // launch_server and wait_until_ready: the launch once the server answers.
    Expected<std::shared_ptr<ProcessHandle>> launch_until_ready();
    // Until the last launch's pg_ctl has ended and its record is gone (at most the server's stop limit).
    void wait_for_launch_record();
    Status wait_until_ready(const ProcessHandle& launch, OutputTail& start_output);
    // After a failed login: the launch's state to pause by, or why the wait ends here.
    Expected<ExitStatus> judge_failed_probe(const ConnectError& probe, const ProcessHandle& launch,
                                            OutputTail& start_output, std::chrono::steady_clock::time_point deadline);
    Status ensure_app_database();
    void start_watcher(std::shared_ptr<ProcessHandle> launch);

    const std::filesystem::path pg_root_;
    const std::filesystem::path pgdata_;
    const std::string password_;
    const std::shared_ptr<Logger> logger_;
    const ExitNotifier exit_notifier_;
    const std::uint16_t port_;
    const PgToolLimits limits_;
    const std::shared_ptr<std::atomic<bool>> stop_requested_;
    std::mutex launch_mutex_;
    std::shared_ptr<ProcessHandle> launch_slot_;
    // Ready once the watch thread of launch_slot_'s pg_ctl has removed its record.
    std::shared_future<void> launch_record_gone_;
    // The tool start() runs right now, guarded by launch_mutex_.
    std::shared_ptr<ProcessHandle> running_tool_;
    std::function<Status()> before_launch_;
    std::atomic<bool> refused_{false};
    // The last launch failed because the system would not create the server's process.
    std::atomic<bool> server_not_created_{false};
};

}  // namespace orvessa
