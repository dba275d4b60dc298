#pragma once
// The user's cluster may sit under another name for a moment: a restore parks the replaced one aside where the
// file system has no one-step swap, and records what it is doing in a journal. The database never makes a new,
// empty cluster while either is there: that would hide the user's data behind an empty one.
#include <filesystem>

#include "platform/expected.h"

namespace orvessa {

// In the data folder: the restore's record of what it is doing (see versions/restore_journal.h).
inline constexpr const char* RESTORE_JOURNAL = "restore-journal";

// Fails with a sentence for the user while the data folder holds the journal or the parked cluster.
Status check_nothing_set_aside(const std::filesystem::path& data_dir);

}  // namespace orvessa
