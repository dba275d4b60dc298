#include "versions/restore_journal.h"

#include <chrono>
#include <system_error>

#include "database/postgres_service.h"
#include "platform/atomic_file.h"
#include "platform/file.h"
#include "platform/folder_swap.h"
#include "platform/private_dir.h"
#include "platform/text.h"
#include "platform/whole_file.h"
#include "supervision/process.h"
#include "versions/cluster_copy.h"

namespace orvessa {

namespace fs = std::filesystem;

namespace {

constexpr const char* TARGET = "supervisor";
constexpr const char* SET_ASIDE = "a restore that was cut short";

struct Places {
    fs::path pgdata, staged, parked, staging, journal;
};

Places places_of(const fs::path& data_dir, const RestoreIntent& intent) {
    const fs::path pgdata = data_dir / "pgdata";
    const fs::path staging = snapshots_dir(data_dir) / intent.staging;
    return {pgdata, staging / "pgdata", platform::parked_folder(pgdata), staging, data_dir / RESTORE_JOURNAL};
}

bool present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Whether `folder` is the copy this restore puts in place.
bool marked(const fs::path& folder, const RestoreIntent& intent) {
    auto text = platform::read_file_bytes(folder / RESTORE_MARK);
    return text && *text == intent.staging;
}

Status renamed(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return fail("The folder " + path_text(from) + " could not be renamed to " + path_text(to) + ": " +
                        error_text_of(ec) + ".");
    (void)platform::sync_directory(to.parent_path());
    return {};
}

Status removed(const fs::path& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) return fail("The folder " + path_text(folder) + " could not be removed: " + error_text_of(ec) + ".");
    return {};
}

// Brings the marked copy to pgdata. A kill anywhere leaves one of: the copy staged and pgdata as it was; pgdata
// parked, the copy staged; the copy in place, the old cluster parked or staged. Only the first two need work.
Status put_copy_in_place(const Places& at, const RestoreIntent& intent, Logger& logger) {
    if (marked(at.pgdata, intent)) return {};
    if (!marked(at.staged, intent)) {
        // The mark goes last of all but the journal: without it anywhere the copy is in place already.
        if (PostgresService::cluster_exists(at.pgdata)) return {};
        return fail("The restore of " + intent.snapshot + " was cut short, and neither " + path_text(at.pgdata) +
                    " nor " + path_text(at.staged) + " holds the database it was putting in place; the folder has "
                    "been left as it is.");
    }
    if (present(at.parked)) {
        if (present(at.pgdata))
            return fail("The restore of " + intent.snapshot + " was cut short with both " + path_text(at.pgdata) +
                        " and " + path_text(at.parked) + " holding a database; the folder has been left as it is.");
        // Cut after the first of three renames: the old cluster goes back, and the swap starts again.
        if (auto back = renamed(at.parked, at.pgdata); !back) return back;
    }
    if (!present(at.pgdata)) return renamed(at.staged, at.pgdata);
    auto swapped = platform::exchange_folders(at.pgdata, at.staged);
    if (!swapped) return fail("The snapshot could not be put in place: " + swapped.error());
    (void)platform::sync_directory(at.pgdata.parent_path());
    (void)platform::sync_directory(at.staging);
    logger.log(TARGET, std::string("the snapshot's copy is in place (") +
                           (*swapped ? "swapped in one step" : "swapped in three renames") + ")");
    return {};
}

// A cluster an earlier version's cut restore parked, with no journal to say what it is.
Status settle_parked_cluster(const fs::path& data_dir, Logger& logger) {
    const fs::path pgdata = data_dir / "pgdata";
    const fs::path parked = platform::parked_folder(pgdata);
    if (!PostgresService::cluster_exists(parked)) return {};
    if (!PostgresService::cluster_exists(pgdata)) {
        // An empty folder in its place is nobody's data.
        std::error_code ec;
        if (present(pgdata) && fs::is_empty(pgdata, ec)) fs::remove(pgdata, ec);
        if (auto back = renamed(parked, pgdata); !back) return back;
        logger.log(TARGET, "the database that a restore cut short had set aside as " + path_text(parked) +
                               " is back in place");
        return {};
    }
    // Both hold a cluster, and nothing tells which the user wants: the parked one becomes a snapshot, where it is
    // listed and can be put back.
    const std::string name = name_time(std::chrono::system_clock::now()) + "-set-aside";
    const fs::path partial = snapshots_dir(data_dir) / (std::string(PARTIAL_PREFIX) + name);
    if (auto made = platform::create_private_directories(partial); !made)
        return fail("The folder " + path_text(partial) + " cannot be created: " + made.error());
    if (auto moved = renamed(parked, partial / "pgdata"); !moved) return moved;
    SnapshotManifest about;
    // 20261214T060102.345Z as 2026-12-14T06:01:02Z
    about.taken = name.substr(0, 4) + "-" + name.substr(4, 2) + "-" + name.substr(6, 2) + "T" + name.substr(9, 2) +
                  ":" + name.substr(11, 2) + ":" + name.substr(13, 2) + "Z";
    about.from_build = UNKNOWN_BUILD;
    about.to_build = SET_ASIDE;
    auto version = platform::read_file_bytes(partial / "pgdata" / "PG_VERSION");
    about.postgres = version ? one_line(*version) : std::string(UNKNOWN_BUILD);
    about.size = tree_size(partial / "pgdata").value_or(0);
    if (auto written = platform::write_file_atomically(partial / SNAPSHOT_MANIFEST, manifest_text(about)); !written)
        return fail("The manifest of " + path_text(partial) + " could not be written: " + written.error());
    if (auto whole = renamed(partial, snapshots_dir(data_dir) / name); !whole) return whole;
    logger.log(TARGET, "the database that a restore cut short had set aside as " + path_text(parked) +
                           " is kept as the snapshot " + name);
    return {};
}

bool is_staging_name(std::string_view name) {
    return name.starts_with(RESTORE_STAGING_PREFIX) && name.size() > std::string_view(RESTORE_STAGING_PREFIX).size() &&
           name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
           name.find("..") == std::string_view::npos && name == one_line(name);
}

}  // namespace

std::string intent_text(const RestoreIntent& intent) {
    std::string text = "snapshot: " + one_line(intent.snapshot) + "\nstaging: " + one_line(intent.staging) +
                       "\nbuild: " + one_line(intent.restored.build) + "\n";
    for (const auto& name : intent.restored.migrations) text += "migration: " + one_line(name) + "\n";
    return text + "end: restore\n";
}

std::optional<RestoreIntent> parse_intent(std::string_view text) {
    RestoreIntent intent;
    bool ended = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) return std::nullopt;  // every line ends: a cut line is no line
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        const std::size_t colon = line.find(": ");
        if (colon == std::string_view::npos || ended) return std::nullopt;
        std::string_view key = line.substr(0, colon);
        std::string value(line.substr(colon + 2));
        if (key == "snapshot") intent.snapshot = value;
        else if (key == "staging") intent.staging = value;
        else if (key == "build") intent.restored.build = value;
        else if (key == "migration") intent.restored.migrations.push_back(value);
        else if (key == "end" && value == "restore") ended = true;
        else return std::nullopt;
    }
    if (!ended || !is_staging_name(intent.staging) || !is_snapshot_name(intent.snapshot) ||
        intent.restored.build.empty())
        return std::nullopt;
    return intent;
}

Status record_restore_intent(const fs::path& data_dir, const RestoreIntent& intent) {
    const Places at = places_of(data_dir, intent);
    if (auto written = platform::write_file_atomically(at.staged / RESTORE_MARK, intent.staging); !written)
        return fail("The copy " + path_text(at.staged) + " could not be marked: " + written.error());
    if (auto written = platform::write_file_atomically(at.journal, intent_text(intent)); !written)
        return fail("The file " + path_text(at.journal) + " could not be written: " + written.error());
    return {};
}

Status carry_out_restore(const fs::path& data_dir, const RestoreIntent& intent, Logger& logger) {
    const Places at = places_of(data_dir, intent);
    if (auto placed = put_copy_in_place(at, intent, logger); !placed) return placed;
    // The restored cluster was last opened by the build the snapshot came from: a later build snapshots it again
    // before it migrates it. Written before the mark goes, so no state records the replaced cluster's build.
    if (auto written = write_last_build(data_dir, intent.restored); !written)
        return fail("The file " + path_text(data_dir / LAST_BUILD_FILE) + " could not be written: " +
                    written.error());
    // The replaced cluster lives on as the snapshot kept before the journal was written.
    if (auto gone = removed(at.staging); !gone) return gone;
    if (auto gone = removed(at.parked); !gone) return gone;
    remove_file_quietly(at.pgdata / RESTORE_MARK);
    (void)platform::sync_directory(at.pgdata);
    std::error_code ec;
    fs::remove(at.journal, ec);
    if (ec) return fail("The file " + path_text(at.journal) + " could not be removed: " + error_text_of(ec) + ".");
    (void)platform::sync_directory(data_dir);
    logger.log(TARGET, "restored the snapshot " + intent.snapshot + "; the next start opens it");
    return {};
}

bool abandon_restore(const fs::path& data_dir, const RestoreIntent& intent) {
    const Places at = places_of(data_dir, intent);
    if (marked(at.pgdata, intent) || !marked(at.staged, intent)) return false;
    if (!present(at.pgdata) && present(at.parked) && !renamed(at.parked, at.pgdata)) return false;
    std::error_code ec;
    fs::remove(at.journal, ec);
    if (ec) return false;
    (void)platform::sync_directory(data_dir);
    fs::remove_all(at.staging, ec);
    return true;
}

Status finish_interrupted_restore(const fs::path& data_dir, Logger& logger) {
    const fs::path journal = data_dir / RESTORE_JOURNAL;
    if (!present(journal)) return settle_parked_cluster(data_dir, logger);
    auto bytes = platform::read_file_bytes(journal);
    if (!bytes)
        return fail("The record of a restore that was cut short, " + path_text(journal) + ", cannot be read: " +
                    bytes.error());
    auto intent = parse_intent(*bytes);
    if (!intent)
        return fail("The record of a restore that was cut short, " + path_text(journal) +
                    ", cannot be understood; the data folder has been left as it is.");
    logger.log(TARGET, "finishing the restore of the snapshot " + intent->snapshot + ", which was cut short");
    return carry_out_restore(data_dir, *intent, logger);
}


}  // namespace orvessa
