#pragma once
// The one desktop log: tagged, timestamped lines in logs/desktop.log (rotated into .1/.2/.3) and an echo on
// standard output. Safe to use from any thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/expected.h"
#include "platform/file.h"

namespace orvessa {

inline constexpr std::uint64_t LOG_ROTATE_LIMIT = 10'485'760;

class Logger {
public:
    // Creates the folder, opens the file for appending and rotates at once when it is already at the limit.
    // Fails with the system's text.
    static Expected<std::shared_ptr<Logger>> open(const std::filesystem::path& path,
                                                  std::uint64_t limit = LOG_ROTATE_LIMIT, bool echo = true);

    // Never fails towards the caller.
    void log(std::string_view target, std::string_view message);

    const std::filesystem::path& path() const { return path_; }

    Logger(std::filesystem::path path, platform::File file, std::uint64_t written, std::uint64_t limit, bool echo);

private:
    void write_line_locked(std::string_view target, std::string_view line);
    // Whether the open file is still the one under the log's name; when it is not, the name is opened again.
    void check_file_locked();
    void rotate_locked();
    // Opens the file under the log's name again (creating it), counts from its present size and writes into it
    // what went to the lost file since the last check.
    void reopen_locked();

    std::mutex sink_mutex_;
    // Reused under the sink mutex so a line costs no allocation; the date part changes once a second.
    std::string record_;
    std::int64_t cached_second_ = -1;
    std::string cached_prefix_;
    // The file's identity costs two system calls, so it is checked once a second (of the clock that stamps the
    // lines), after a failed write and at every rotation. The records written since the last good check are
    // kept, so that a file deleted or moved in between loses none of them.
    std::int64_t checked_second_ = -1;
    std::string unchecked_;
    std::filesystem::path path_;
    platform::File file_;
    std::uint64_t written_;
    std::uint64_t limit_;
    bool echo_;
};

// "YYYY-MM-DDTHH:MM:SS.mmmZ" for a point of the system clock; times before 1970 are written as the epoch.
std::string format_log_timestamp(std::int64_t microseconds_since_epoch);

// Hands one child output stream to a detached thread that copies its lines into the log under target.
void capture_output(std::shared_ptr<Logger> logger, std::string target, platform::ReadPipe stream);
// The same, also handing each line (as logged) to on_line and calling on_end once the stream has ended.
void capture_output(std::shared_ptr<Logger> logger, std::string target, platform::ReadPipe stream,
                    std::function<void(std::string_view)> on_line, std::function<void()> on_end);

}  // namespace orvessa
