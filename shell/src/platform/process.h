#pragma once
// Starting, waiting for, examining and ending processes. The one place that talks to the process API.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/expected.h"
#include "platform/file.h"

namespace orvessa::platform {

struct SpawnRequest {
    // A program without a folder part is looked up along the shell's own PATH.
    std::filesystem::path program;
    std::vector<std::string> arguments;
    std::optional<std::filesystem::path> working_directory;
    // Added to the inherited environment in order; a name already present is replaced.
    std::vector<std::pair<std::string, std::string>> environment;
    // The program starts with a umask of 077, so that what it writes is private to the user. Off for a program
    // that acts for the user outside the shell's data (the web browser): it keeps the user's own umask.
    bool private_files = true;
};

struct SpawnedProcess {
    std::uint32_t pid = 0;
    UniqueFd stdout_read;
    UniqueFd stderr_read;
};

// Starts the program with stdin from /dev/null, stdout and stderr as pipes, a process group of its own,
// default signal handling, the umask asked for and no other inherited descriptor. Fails with the system's
// error text.
Expected<SpawnedProcess> spawn_hidden(const SpawnRequest& request);

// Blocks until the child has ended, leaving it unreaped so that its pid stays taken. False when waiting
// itself failed (the process is not our child, or it was reaped elsewhere).
bool wait_for_child_end(std::uint32_t pid);
// Reaps an ended child: its exit status, or 128 + N after signal N; nothing when it could not be reaped.
std::optional<std::int32_t> reap_child(std::uint32_t pid);

// Ends the process and every descendant: by parent and by process group, all stopped first so that nothing
// forks away, then killed. Never touches the calling process, pid 0 or pid 1. Failures are ignored.
void kill_tree(std::uint32_t pid);

enum class ImageState { Gone, Unreadable, Image };
struct ImageProbe {
    ImageState state = ImageState::Gone;
    std::string path;  // the program file, when state is Image
    // The process runs a file that has since been deleted or replaced (a package upgrade renames the new
    // program over the old one); path is still where it was started from.
    bool replaced = false;
};
// What program a process runs. A missing process and a zombie are Gone; access denied is Unreadable.
ImageProbe probe_image(std::uint32_t pid);

// When the process began, in the system's own units: on Linux the clock ticks after boot (field 22 of
// /proc/<pid>/stat), on Windows the creation time as a FILETIME. With the pid it names one process, where the pid
// alone may since have gone to another. Nothing when no such process exists (a zombie still has its start) or it
// cannot be examined.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);

// When the process began, in seconds since 1970 (UTC) as the wall clock reads now: what another program that
// records its own start time (PostgreSQL's lock file) compares with. The wall clock may have been set since, so
// a comparison allows for some slack. Nothing when the process cannot be examined.
std::optional<std::int64_t> process_started_unix_seconds(std::uint32_t pid);

// Whether a process with that id exists in any state, zombies included (for tests and diagnostics).
bool process_entry_exists(std::uint32_t pid);

// Reads a small regular file without ever blocking (a FIFO or a folder is refused). Fails when the file is
// missing, not regular, unreadable or longer than max_bytes.
Expected<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes);

// The first character of text that the system's command interpreter would still read inside double quotes
// (sh: $ ` " and a \ before another \ or a line end; cmd.exe: % "); nothing when text survives them as it is. A
// program that runs another through the interpreter cannot take a path holding one.
std::optional<char> character_read_inside_quotes(std::string_view text);

// Deletes a file (never a folder); errors are ignored.
void unlink_quietly(const std::filesystem::path& path);

}  // namespace orvessa::platform
