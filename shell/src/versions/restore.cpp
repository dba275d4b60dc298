#include "versions/restore.h"

#include <chrono>
#include <optional>
#include <system_error>
#include <variant>

#include "database/server_lock.h"
#include "platform/private_dir.h"
#include "platform/text.h"
#include "platform/whole_file.h"
#include "versions/cluster_copy.h"
#include "versions/restore_journal.h"
#include "versions/snapshots.h"

namespace orvessa {

namespace fs = std::filesystem;

namespace {

constexpr const char* TARGET = "supervisor";

Status check_no_server(const fs::path& pgdata, const std::vector<fs::path>& server_programs) {
    // A server left running by a crashed run would go on writing into the folder swapped away under it. A pid
    // that merely names something else now (a reboot reused it) is no reason to refuse: the lock file is not
    // copied, and the next start clears it.
    auto state = judge_server_lock(pgdata, server_programs);
    if (const auto* ours = std::get_if<LockOursRunning>(&state))
        return fail("A database server (pid " + std::to_string(ours->pid) + ") that an earlier run left still runs "
                    "on " + path_text(pgdata) + ". Start and close Varnholt Orvessa once to stop it, then try again.");
    return {};
}

// Room for the copy of the snapshot and for the snapshot of the current cluster.
Status check_room(const fs::path& data_dir, const fs::path& source, const fs::path& pgdata, bool has_current) {
    auto wanted = tree_size(source);
    if (!wanted) return fail(wanted.error());
    std::uint64_t needed = *wanted;
    if (has_current) {
        auto current = tree_size(pgdata);
        if (!current) return fail(current.error());
        needed += *current;
    }
    return check_free_space(snapshots_dir(data_dir), needed, source / "PG_VERSION");
}

// The snapshot a restore is asked for: its folder and what its manifest says.
struct ChosenSnapshot {
    fs::path source;
    SnapshotManifest manifest;
};

Expected<ChosenSnapshot> find_snapshot(const fs::path& data_dir, const std::string& name) {
    if (!is_snapshot_name(name)) return fail("\"" + one_line(name) + "\" is not the name of a snapshot.");
    const fs::path source = snapshots_dir(data_dir) / name;
    auto manifest_bytes = platform::read_file_bytes(source / SNAPSHOT_MANIFEST);
    if (!manifest_bytes || !fs::is_directory(source / "pgdata"))
        return fail("There is no snapshot named " + name + " in " + path_text(snapshots_dir(data_dir)) + ".");
    return ChosenSnapshot{source, parse_manifest(*manifest_bytes)};
}

// Whether there is a current cluster, once nothing stands in the restore's way.
Expected<bool> clear_the_way(const fs::path& data_dir, const fs::path& source,
                             const std::vector<fs::path>& server_programs, Logger& logger) {
    // What a kill left of an earlier restore is settled before this one looks at pgdata.
    if (auto finished = finish_interrupted_restore(data_dir, logger); !finished) return fail(finished.error());
    const fs::path pgdata = data_dir / "pgdata";
    if (auto none = check_no_server(pgdata, server_programs); !none) return fail(none.error());

    remove_partials(data_dir, logger);
    std::error_code ec;
    const bool has_current = fs::exists(pgdata, ec);
    if (auto room = check_room(data_dir, source / "pgdata", pgdata, has_current); !room) return fail(room.error());
    return has_current;
}

// The copy first, while the current cluster is untouched; the snapshot itself is only read.
Expected<RestoreIntent> copy_to_staging(const fs::path& data_dir, const std::string& name,
                                        const ChosenSnapshot& chosen, Logger& logger) {
    RestoreIntent intent;
    intent.snapshot = name;
    intent.staging = std::string(RESTORE_STAGING_PREFIX) + name_time(std::chrono::system_clock::now());
    // The restored cluster was last opened by the build the snapshot came from: a later build snapshots it again
    // before it migrates it.
    intent.restored = OpenedBuild{chosen.manifest.from_build.empty() ? std::string(UNKNOWN_BUILD)
                                                                     : chosen.manifest.from_build,
                                  chosen.manifest.migrations};
    const fs::path staging = snapshots_dir(data_dir) / intent.staging;
    std::error_code ec;
    fs::remove_all(staging, ec);
    if (auto made = platform::create_private_directories(staging); !made) return fail(made.error());
    logger.log(TARGET, "copying the snapshot " + name + " for the restore");
    CopyTally tally;
    if (auto copied = copy_cluster(chosen.source / "pgdata", staging / "pgdata", tally); !copied)
        return fail(copied.error());
    return intent;
}

Status keep_current(const fs::path& data_dir, const std::string& name, Logger& logger) {
    std::optional<OpenedBuild> last = read_last_build(data_dir);
    SnapshotManifest about;
    about.from_build = last ? last->build : std::string(UNKNOWN_BUILD);
    about.to_build = "the restore of " + name;
    if (last) about.migrations = last->migrations;
    auto kept = take_snapshot(data_dir, about, logger, name);
    if (!kept) return fail("The current database could not be kept before the restore: " + kept.error());
    logger.log(TARGET, "the current database is kept as the snapshot " + *kept);
    return {};
}

// From here on a kill leaves a journal that the next start (or restore) carries out.
Status put_in_place(const fs::path& data_dir, const RestoreIntent& intent, Logger& logger) {
    if (auto recorded = record_restore_intent(data_dir, intent); !recorded) return recorded;
    auto done = carry_out_restore(data_dir, intent, logger);
    if (!done && !abandon_restore(data_dir, intent))
        return fail(done.error() + " The next start finishes the restore.");
    return done;
}

}  // namespace

Status restore_snapshot(const fs::path& data_dir, const std::string& name, const std::vector<fs::path>& server_programs,
                        Logger& logger) {
    auto chosen = find_snapshot(data_dir, name);
    if (!chosen) return fail(chosen.error());
    auto has_current = clear_the_way(data_dir, chosen->source, server_programs, logger);
    if (!has_current) return fail(has_current.error());
    auto intent = copy_to_staging(data_dir, name, *chosen, logger);
    if (!intent) return fail(intent.error());
    if (*has_current) {
        if (auto kept = keep_current(data_dir, name, logger); !kept) return kept;
    }
    return put_in_place(data_dir, *intent, logger);
}

}  // namespace orvessa
