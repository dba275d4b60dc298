/*
 * Puts a named snapshot in the place of the current database cluster. The snapshot is copied into
 * a staging folder, the current cluster is kept as a snapshot of its own, and only then do the two
 * folders change places; the last-build record is rewritten at the end. This order leaves the
 * current cluster in place if any step before the swap fails.
 */
#include "services/postgres/restore.h"

#include <chrono>
#include <optional>
#include <system_error>
#include <variant>

#include "leftovers/leftovers.h"
#include "platform/atomic_file.h"
#include "platform/file.h"
#include "platform/file_copy.h"
#include "platform/text.h"
#include "platform/whole_file.h"
#include "services/postgres/cluster_copy.h"
#include "services/postgres/snapshots.h"

namespace orvessa {

namespace fs = std::filesystem;

namespace {

constexpr const char* TARGET = "supervisor";

}  // namespace

Status restore_snapshot(const fs::path& data_dir, const std::string& name, Logger& logger) {
    // Checked before the name becomes part of a path, so that text which is not a snapshot name
    // never reaches the file system.
    if (!is_snapshot_name(name)) return fail("\"" + one_line(name) + "\" is not the name of a snapshot.");
    const fs::path source = snapshots_dir(data_dir) / name;
    auto manifest_bytes = platform::read_file_bytes(source / SNAPSHOT_MANIFEST);
    if (!manifest_bytes || !fs::is_directory(source / "pgdata"))
        return fail("There is no snapshot named " + name + " in " + path_text(snapshots_dir(data_dir)) + ".");
    const SnapshotManifest chosen = parse_manifest(*manifest_bytes);

    const fs::path pgdata = data_dir / "pgdata";
    // A server left running by a crashed run would go on writing into the folder swapped away under it.
    auto lock_text = platform::read_file_bytes(pgdata / "postmaster.pid");
    if (lock_text) {
        // The process id is the first line of the lock file: "4711\n/data..." gives 4711. Without
        // a newline, find returns npos and substr takes the whole text.
        auto pid = parse_u32(trim_ascii(std::string_view(*lock_text).substr(0, lock_text->find('\n'))));
        // Only a process known to be gone lets the restore go on; any other probe result refuses
        // it.
        if (pid && !std::holds_alternative<ProbeGone>(probe_process(*pid)))
            return fail("A database server (pid " + std::to_string(*pid) + ") still runs on " + path_text(pgdata) +
                        ". Start and close Varnholt Orvessa once, then try again.");
    }

    remove_partials(data_dir, logger);
    std::error_code ec;
    const bool has_current = fs::exists(pgdata, ec);
    auto wanted = tree_size(source / "pgdata");
    if (!wanted) return fail(wanted.error());
    // Counts both copies made below, the staged snapshot and the kept current cluster: 40 MB and
    // 50 MB ask for 90 MB. Without a current cluster only the first counts.
    std::uint64_t needed = *wanted;
    if (has_current) {
        auto current = tree_size(pgdata);
        if (!current) return fail(current.error());
        needed += *current;
    }
    if (auto room = check_free_space(snapshots_dir(data_dir), needed, source / "pgdata" / "PG_VERSION"); !room)
        return room;

    // The copy first, while the current cluster is untouched; the snapshot itself is only read.
    const fs::path staging = snapshots_dir(data_dir) / (std::string(PARTIAL_PREFIX) + "restore-" +
                                                         name_time(std::chrono::system_clock::now()));
    fs::remove_all(staging, ec);
    if (auto made = platform::create_private_directories(staging); !made) return fail(made.error());
    logger.log(TARGET, "copying the snapshot " + name + " for the restore");
    CopyTally tally;
    if (auto copied = copy_cluster(source / "pgdata", staging / "pgdata", tally); !copied) return copied;

    // Read before write_last_build replaces the record below, since it describes the cluster about
    // to be set aside.
    std::optional<OpenedBuild> last = read_last_build(data_dir);
    if (has_current) {
        SnapshotManifest about;
        about.from_build = last ? last->build : std::string(UNKNOWN_BUILD);
        about.to_build = "the restore of " + name;
        if (last) about.migrations = last->migrations;
        // Must succeed before the exchange: the staging folder, which receives the old cluster, is
        // deleted afterwards, and this snapshot is then what remains of it.
        auto kept = take_snapshot(data_dir, about, logger, name);
        if (!kept) return fail("The current database could not be kept before the restore: " + kept.error());
        logger.log(TARGET, "the current database is kept as the snapshot " + *kept);
        if (auto swapped = platform::exchange_folders(pgdata, staging / "pgdata"); !swapped)
            return fail("The snapshot could not be put in place: " + swapped.error());
    } else {
        // With no current cluster there is nothing to keep or exchange, so a plain rename is
        // enough.
        fs::rename(staging / "pgdata", pgdata, ec);
        if (ec) return fail("The snapshot could not be put in place: " + error_text_of(ec));
    }
    (void)platform::sync_directory(data_dir);
    // The staging folder now holds the replaced cluster, which lives on as the kept snapshot.
    fs::remove_all(staging, ec);
    // The restored cluster was last opened by the build the snapshot came from: a later build snapshots it again
    // before it migrates it.
    if (auto written = write_last_build(data_dir, OpenedBuild{chosen.from_build, chosen.migrations}); !written)
        return fail("The file " + path_text(data_dir / LAST_BUILD_FILE) + " could not be written: " +
                    written.error());
    logger.log(TARGET, "restored the snapshot " + name + "; the next start opens it");
    return {};
}

}  // namespace orvessa
