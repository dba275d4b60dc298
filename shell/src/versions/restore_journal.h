#pragma once
// A restore that no kill turns into a loss. Before the first rename the restore records what it is doing in
// <data>/restore-journal (written atomically and flushed), and marks the copy it is about to put in place; the
// next start, and the next restore, finish the job from whatever state a kill left, before anything else looks
// at pgdata:
//
//   restore-journal                         snapshot, staging folder, and the last-build the restored cluster gets
//   snapshots/.partial-restore-…/pgdata     the copy to put in place, holding the mark until it is in place
//   pgdata.swap                             where a file system without the one-step swap parks the old cluster
//
// The old cluster is already kept as a whole snapshot when the journal is written, so finishing always goes
// forward: the copy becomes pgdata, last-build follows, the old folders go.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "database/set_aside.h"
#include "log/logger.h"
#include "platform/expected.h"
#include "versions/snapshots.h"

namespace orvessa {

// Inside the staged cluster; its text is the staging folder's name, so that no other folder is taken for it.
inline constexpr const char* RESTORE_MARK = "orvessa-restore-mark";
inline constexpr const char* RESTORE_STAGING_PREFIX = ".partial-restore-";

struct RestoreIntent {
    std::string snapshot;  // the snapshot's name
    std::string staging;   // the folder of snapshots/ holding the copy, ".partial-restore-<time>"
    OpenedBuild restored;  // what last-build says once the copy is in place
};

std::string intent_text(const RestoreIntent& intent);
// Nothing when the text is not a whole journal (a staging name that is not one plain partial-restore folder
// counts as not whole).
std::optional<RestoreIntent> parse_intent(std::string_view text);

// Marks the staged copy (snapshots/<staging>/pgdata, whole and flushed already), then writes the journal. From
// its return on, the restore is finished by carry_out_restore or by the next start.
Status record_restore_intent(const std::filesystem::path& data_dir, const RestoreIntent& intent);

// Puts the marked copy in place as pgdata from any state a kill may have left, writes last-build, removes the
// replaced cluster, the mark and the journal, in that order.
Status carry_out_restore(const std::filesystem::path& data_dir, const RestoreIntent& intent, Logger& logger);

// After carry_out_restore failed in the restore itself: while the copy is not in place yet, everything goes back
// as it was (the old cluster, no journal, no staging folder) and true is returned; otherwise the journal stays
// for the next start to finish.
bool abandon_restore(const std::filesystem::path& data_dir, const RestoreIntent& intent);

// The start's and the restore's first step on a held data folder: finishes a restore the journal records; a
// cluster that an earlier version's cut restore left as pgdata.swap goes back in place, or, when pgdata holds a
// cluster too, becomes a snapshot of its own. Fails with one sentence when the journal cannot be read.
Status finish_interrupted_restore(const std::filesystem::path& data_dir, Logger& logger);

}  // namespace orvessa
