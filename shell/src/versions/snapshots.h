#pragma once
// Copies of the cluster taken before a build that has not opened this data folder yet gets to change it, and
// the way back to one of them. Everything here works on a cluster that no server runs on.
//
//   <data>/last-build                 which build last opened the folder, and the migrations its last
//                                     completed start held ("build: …" and "migration: …" lines)
//   <data>/snapshots/<name>/pgdata    a whole copy of the cluster; <name> is <UTC time>-<from build>
//   <data>/snapshots/<name>/manifest  what the copy is ("key: value" lines); written last
//   <data>/snapshots/.partial-…       a copy under way, or one a kill cut short: never listed, never restored,
//                                     removed by the next snapshot or restore
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"
#include "platform/expected.h"
#include "settings/layout.h"

namespace orvessa {

class PostgresService;

inline constexpr const char* LAST_BUILD_FILE = "last-build";
inline constexpr const char* SNAPSHOTS_FOLDER = "snapshots";
inline constexpr const char* SNAPSHOT_MANIFEST = "manifest";
inline constexpr const char* PARTIAL_PREFIX = ".partial-";
inline constexpr std::size_t SNAPSHOTS_KEPT = 3;

// Which build last opened a data folder, and the applied migrations at the end of its last completed start.
struct OpenedBuild {
    std::string build;
    std::vector<std::string> migrations;
    // False from the snapshot before a new build's first start until one of its starts completes.
    bool completed = true;
};

struct SnapshotManifest {
    std::string taken;       // UTC, 2026-12-14T06:01:02Z
    std::string from_build;  // the build that last opened the cluster
    std::string to_build;    // the build about to open it (or what replaced it)
    std::string postgres;    // the cluster's major version, as PG_VERSION holds it
    std::uint64_t size = 0;  // bytes copied
    std::vector<std::string> migrations;
    // One more than any snapshot beside it had when it was taken: the order in which they were made, whatever
    // the clock said. 0 in manifests written before it was recorded.
    std::uint64_t sequence = 0;
    std::optional<std::uint64_t> files;  // files copied; not in older manifests
    std::string name;                    // the folder's name as it was made; not in older manifests
};

struct SnapshotEntry {
    std::string name;
    SnapshotManifest manifest;
    // Made by the program under this name; false for a snapshot the user copied or renamed, which is listed and
    // can be restored, but is never counted or removed.
    bool ours = false;
};

// Which failures of a start the snapshot from before this build can mend.
enum class StartFault {
    other,           // a busy port, a child's time-out, the space check, …: putting old data back mends none
    update_failed,   // a migration of this build failed, or one was left unfinished
    server_refused,  // the server refused to start the cluster
};

// Nothing when the file is missing or says nothing readable.
std::optional<OpenedBuild> read_last_build(const std::filesystem::path& data_dir);
// Through the atomic-file helper.
Status write_last_build(const std::filesystem::path& data_dir, const OpenedBuild& opened);

std::string manifest_text(const SnapshotManifest& manifest);
SnapshotManifest parse_manifest(std::string_view text);
// Whether the text is a manifest this program writes: one with every line it has always written.
bool is_our_manifest(std::string_view text);

// The build text made fit for a folder name: letters, digits, '.', '_' and '-' kept, every other run of bytes
// one '-', at most 100 bytes.
std::string folder_safe(std::string_view build);
// A snapshot's name as the commands take it: one plain folder name that is not a partial one.
bool is_snapshot_name(std::string_view name);

// The whole snapshots, in the order they were made (by sequence; older manifests without one first, by the time
// they were taken). Folders without a manifest of ours are left out.
std::vector<SnapshotEntry> list_snapshots(const std::filesystem::path& data_dir);

// Copies <data>/pgdata into snapshots/<UTC time>-<from build>/ through a partial folder, checks the copy, writes
// the manifest, then renames it into place and keeps the newest SNAPSHOTS_KEPT of ours, never removing the new
// one or `keep_also`. Refuses a cluster with links, and checks the free space, before anything is copied.
// Returns the new snapshot's name.
Expected<std::string> take_snapshot(const std::filesystem::path& data_dir, SnapshotManifest about, Logger& logger,
                                    std::string_view keep_also = {},
                                    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The step between "no server runs on pgdata" and "the server starts": on the first start of `build` on a
// folder that another build (or no recorded build) used, a snapshot; then the folder records `build`.
Status snapshot_before_new_build(const std::filesystem::path& pgdata, const std::string& build, Logger& logger);

// After a completed start: the folder records `build` with the migrations the database now holds.
Status remember_opened_build(const std::filesystem::path& data_dir, const std::string& build,
                             const PostgresService& postgres);

// When a start of `build` failed with a fault a snapshot can mend: the snapshot that holds the data from before
// this build first opened the folder, and the command that puts it back, in the log. A refusing server counts
// only until a start of this build has completed: after that, the old data would undo the work done since.
void log_way_back(const std::filesystem::path& data_dir, const std::string& build, StartFault fault,
                  Logger& logger);

// The pieces the restore shares with the snapshots.
std::filesystem::path snapshots_dir(const std::filesystem::path& data_dir);
// A text fit for one "key: value" line: valid UTF-8, control characters as spaces, trimmed.
std::string one_line(std::string_view text);
// 20261214T060102.123Z: names made of it sort by time.
std::string name_time(std::chrono::system_clock::time_point when);
// Removes the partial folders that a kill left in snapshots/.
void remove_partials(const std::filesystem::path& data_dir, Logger& logger);

}  // namespace orvessa
