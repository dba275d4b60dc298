#include "database/server_lock.h"

#include <charconv>
#include <string_view>
#include <system_error>

#include "platform/process.h"
#include "platform/text.h"
#include "supervision/leftovers.h"

namespace orvessa {

namespace fs = std::filesystem;

namespace {

// Far more than postmaster.pid ever holds; a bigger file is not PostgreSQL's.
constexpr std::size_t LOCK_FILE_LIMIT = 64 * 1024;
// The file's start time is the server's own clock reading, the process's is the boot time plus its age as the
// clock reads now: a clock set meanwhile moves one against the other. A server wrongly judged gone would have its
// lock file removed under it, so the slack is wide; a pid reused after a reboot started minutes later at least.
constexpr std::int64_t START_SLACK_SECONDS = 60;

std::string_view line_at(std::string_view text, int index) {
    for (int i = 0; i < index; ++i) {
        std::size_t end = text.find('\n');
        if (end == std::string_view::npos) return {};
        text.remove_prefix(end + 1);
    }
    return trim_unicode(text.substr(0, text.find('\n')));
}

bool names_folder(const std::string& line, const fs::path& pgdata) {
    const fs::path named(line);
    std::error_code ec;
    if (fs::exists(named, ec) && fs::exists(pgdata, ec)) {
        bool same = fs::equivalent(named, pgdata, ec);
        if (!ec) return same;
    }
    return named.lexically_normal() == fs::absolute(pgdata, ec).lexically_normal();
}

}  // namespace

std::optional<ServerLockFile> read_server_lock_file(const fs::path& pgdata) {
    // A FIFO or a huge file under that name must not hang or flood the check; read_small_file refuses both.
    auto bytes = platform::read_small_file(pgdata / "postmaster.pid", LOCK_FILE_LIMIT);
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    const std::string_view text = *bytes;
    auto pid = parse_u32(trim_unicode(text.substr(0, text.find('\n'))));
    if (!pid) return std::nullopt;
    ServerLockFile file{*pid, std::nullopt, std::nullopt};
    if (std::string_view folder = line_at(text, 1); !folder.empty()) file.data_folder = std::string(folder);
    std::string_view started = line_at(text, 2);
    std::int64_t seconds = 0;
    auto [end, ec] = std::from_chars(started.data(), started.data() + started.size(), seconds);
    if (!started.empty() && ec == std::errc() && end == started.data() + started.size()) file.started = seconds;
    return file;
}

LockFileState judge_server_lock(const fs::path& pgdata, const std::vector<fs::path>& server_programs) {
    auto file = read_server_lock_file(pgdata);
    if (!file) return LockClear{};
    ProcessProbe probe = probe_process(file->pid);
    if (std::holds_alternative<ProbeGone>(probe)) return LockClear{};
    const auto* image = std::get_if<ProbeImage>(&probe);
    if (image == nullptr) return LockStale{};
    bool runs_ours = false;
    for (const auto& program : server_programs) runs_ours = runs_ours || same_executable(image->path, program);
    if (!runs_ours) return LockStale{};
    // Read after the program: a pid that changed hands in between shows another start.
    auto process_started = platform::process_started_unix_seconds(file->pid);
    if (file->started && process_started) {
        const std::int64_t apart = *process_started - *file->started;
        if (apart > START_SLACK_SECONDS || apart < -START_SLACK_SECONDS) return LockStale{};
    } else if (file->data_folder && !names_folder(*file->data_folder, pgdata)) {
        return LockStale{};
    }
    return LockOursRunning{file->pid};
}

LockFileState check_lock_file(const fs::path& pgdata, const fs::path& postgres_exe) {
    return judge_server_lock(pgdata, {postgres_exe});
}

}  // namespace orvessa
