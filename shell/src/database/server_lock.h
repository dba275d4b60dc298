#pragma once
// Whether PostgreSQL's lock file (postmaster.pid) names a server of ours that still runs on the cluster: the one
// judgement that the start (stop it, or clear the file) and the restore (refuse) both make.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orvessa {

// What PostgreSQL's lock file (postmaster.pid) says about the cluster.
struct LockClear {};                  // no server: no file, no pid, or the pid is not running
struct LockOursRunning {              // a server of this installation runs with that pid
    std::uint32_t pid;
};
struct LockStale {};                  // the pid belongs to something else: the file is in the way
using LockFileState = std::variant<LockClear, LockOursRunning, LockStale>;

// The lines of postmaster.pid the judgement reads: the server's pid, the data folder it was started on, and when
// it started (seconds since 1970).
struct ServerLockFile {
    std::uint32_t pid = 0;
    std::optional<std::string> data_folder;
    std::optional<std::int64_t> started;
};
// Nothing when the file is missing, unreadable or its first line is not a pid.
std::optional<ServerLockFile> read_server_lock_file(const std::filesystem::path& pgdata);

// Ours means: the pid runs one of `server_programs` (the installed postgres, or the copy the shell runs it from),
// and it is the very process that wrote the file: it started when the file says, or, where a start time cannot be
// compared, the file names this cluster's folder. A pid that a reboot handed to another server (another data
// folder's) or to another program is Stale.
LockFileState judge_server_lock(const std::filesystem::path& pgdata,
                                const std::vector<std::filesystem::path>& server_programs);

// judge_server_lock with one server program.
LockFileState check_lock_file(const std::filesystem::path& pgdata, const std::filesystem::path& postgres_exe);

}  // namespace orvessa
