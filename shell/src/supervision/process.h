#pragma once
// The one launch path for every outside program, and the tools built on it: exit records, waiting, tree kill.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/logger.h"
#include "platform/expected.h"
#include "platform/file.h"

namespace orvessa {

// What to run. The environment pairs are added to the inherited environment (replacing same names), in order.
struct Command {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    std::optional<std::filesystem::path> working_directory;
    std::vector<std::pair<std::string, std::string>> environment;
    // What the program writes is private to the user (see platform::SpawnRequest).
    bool private_files = true;
};

// A launched process whose two output pipes are still to be handed to capture_output.
struct LaunchedProcess {
    std::uint32_t pid = 0;
    platform::ReadPipe stdout_pipe;
    platform::ReadPipe stderr_pipe;
};

// Starts the program hidden: stdin from /dev/null, stdout and stderr as pipes, a process group of its own,
// no other inherited descriptor. Fails with the system's error text. The caller must hand the pid to
// watch_exit (launch_and_watch does all of it): only the watch thread reaps, even for a program that is
// started and forgotten.
Expected<LaunchedProcess> launch_hidden(const Command& command);

inline constexpr std::uint32_t EXIT_STATE_UNKNOWN = 0;  // exited, no code known
inline constexpr std::uint32_t EXIT_STATE_CODE = 1;     // exited with a code
inline constexpr std::uint32_t EXIT_STATE_RUNNING = 2;

// Filled once by the watch thread when the process ends. A process ended by signal N has code 128 + N.
struct ExitRecord {
    std::mutex mutex;
    std::uint32_t state = EXIT_STATE_RUNNING;
    std::int32_t code = 0;
    std::condition_variable exited;
};

struct ProcessHandle {
    std::shared_ptr<ExitRecord> record;
    std::uint32_t pid = 0;
};

struct ExitStatus {
    std::uint32_t state;
    std::int32_t code;
};

// Starts a detached thread that waits for the process without reaping it, then reaps and stores the exit
// under the record's mutex: the pid is never reused while the record says running.
void watch_exit(std::uint32_t pid, std::shared_ptr<ExitRecord> record);
// Called on the watch thread once the exit is stored and the waiters are woken.
using ExitCallback = std::function<void(ExitStatus)>;
// What happens to the processes a program started when the program itself ends.
enum class WhenItEnds {
    LeaveItsTree,  // they are left alone (a server that a tool starts must outlive the tool)
    EndItsTree,    // its process group and remaining descendants are ended before the exit is stored
};
void watch_exit(std::uint32_t pid, std::shared_ptr<ExitRecord> record, ExitCallback on_exit,
                WhenItEnds when_it_ends = WhenItEnds::LeaveItsTree);
ExitStatus exit_status(ExitRecord& record);
// True once the process has exited, false when the timeout passed first.
bool wait_for_exit(ExitRecord& record, std::chrono::milliseconds timeout);
// Kills the tree only while the record says running, holding the record's mutex throughout.
void kill_tree_if_running(ExitRecord& record, std::uint32_t pid);
// Ends the process and every descendant (also those that left its process group). Failures are ignored.
void kill_process_tree(std::uint32_t pid);
void remove_file_quietly(const std::filesystem::path& path);

// What a program said last, kept while its output is copied into the log: the last line that reads as an
// error the way PostgreSQL's tools ("initdb: error: ...") and server ("FATAL:  ...") print one, else the last
// line that holds anything. A failure can then be logged with the program's own reason beside it.
class OutputTail {
public:
    void add_line(std::string_view line);
    void stream_opened();
    void stream_ended();
    // True once every stream handed to it has ended (the program and whatever inherited its output are gone).
    bool wait_until_ended(std::chrono::milliseconds timeout);
    // Waits until the program has said more than `seen` lines, or the timeout has passed; returns how many it
    // has said. A program that has something to report, such as being ready, is looked at again at once.
    std::uint64_t wait_for_line(std::uint64_t seen, std::chrono::milliseconds timeout);
    std::string last_error_line();
    // Whether any line so far held one of these phrases (set before the program starts).
    void watch_for(std::vector<std::string> phrases);
    bool heard_watched();

private:
    std::mutex mutex_;
    std::vector<std::string> watched_;
    bool heard_watched_ = false;
    std::condition_variable changed_;  // a line came, or a stream ended
    int open_streams_ = 0;
    std::uint64_t lines_ = 0;
    std::string last_error_;
    std::string last_line_;
};

// The launch sequence of every service: launch_hidden, capture both pipes under target, record and watch.
Expected<ProcessHandle> launch_and_watch(const Command& command, const std::shared_ptr<Logger>& logger,
                                         const std::string& target);
// The same, with a callback run on the watch thread after the exit is stored.
Expected<ProcessHandle> launch_and_watch(const Command& command, const std::shared_ptr<Logger>& logger,
                                         const std::string& target, ExitCallback on_exit,
                                         WhenItEnds when_it_ends = WhenItEnds::LeaveItsTree,
                                         std::shared_ptr<OutputTail> tail = nullptr);

}  // namespace orvessa
