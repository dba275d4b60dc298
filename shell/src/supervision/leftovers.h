#pragma once
// Judging a process id that an earlier run recorded: what it runs, whether that is ours, whether it is gone.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "log/logger.h"

namespace orvessa {

struct ProbeGone {};
struct ProbeUnreadable {};
struct ProbeImage {
    std::string path;
};
using ProcessProbe = std::variant<ProbeGone, ProbeUnreadable, ProbeImage>;

ProcessProbe probe_process(std::uint32_t pid);
bool same_executable(const std::filesystem::path& a, const std::filesystem::path& b);
// Polls every 100 ms; Unreadable counts as still there.
bool wait_until_gone(std::uint32_t pid, std::chrono::seconds limit);

// The pid-file reading rule: whole file as UTF-8, trimmed, optional "+", digits fitting 32 bits.
std::optional<std::uint32_t> read_pid_file(const std::filesystem::path& path);

// What a child's pid file records: the pid, and on its second line the process's start time
// (platform::process_start_time), since after a reboot the same pid can name anybody's process. A file of the
// pid alone, as earlier versions wrote it, has no start time and is judged by its program only. An earlier
// version reads the two-line form as invalid and only deletes it, which ends nothing.
struct PidRecord {
    std::uint32_t pid = 0;
    std::optional<std::uint64_t> start_time;
    bool operator==(const PidRecord&) const = default;
};
std::string pid_record_text(const PidRecord& record);
// Either form; the first line follows the reading rule above, the second is decimal digits. Anything else is
// invalid.
std::optional<PidRecord> read_pid_record(const std::filesystem::path& path);
// The pid file's record of a process started just now, with its start time when the system tells it.
PidRecord record_of(std::uint32_t pid);
// Whether the process a pid file names is still the one recorded there: it runs one of `programs` and, where the
// file has its start time, started then. The program it runs, as given in `programs`; nothing otherwise.
std::optional<std::filesystem::path> recorded_process_program(const PidRecord& record,
                                                              const std::vector<std::filesystem::path>& programs);
// The Node.js program's full path: itself when absolute or with several components, else searched along PATH.
std::optional<std::filesystem::path> find_program_on_path(const std::filesystem::path& program);
// The same lookup over a given list of folders separated as in PATH; empty entries are skipped.
std::optional<std::filesystem::path> find_program_in(const std::filesystem::path& program,
                                                     std::string_view search_path);

// Recognises and ends the child an earlier run left running under run_dir/<name>.pid; never fails.
void end_leftover_child(const std::string& name, std::uint16_t port, const std::filesystem::path& run_dir,
                        const std::filesystem::path& node, const std::shared_ptr<Logger>& logger);

}  // namespace orvessa
