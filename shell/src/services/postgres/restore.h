#pragma once
// The way back: a snapshot put in place of the cluster, with the current one kept as a snapshot first.
#include <filesystem>
#include <string>

#include "platform/expected.h"
#include "state/logger.h"

namespace orvessa {

// Puts snapshot `name` back as pgdata. The caller holds the data folder's lock. The current pgdata is kept as a
// snapshot of its own first; the copy is swapped in in one step; the snapshot itself stays as it was.
Status restore_snapshot(const std::filesystem::path& data_dir, const std::string& name, Logger& logger);

}  // namespace orvessa
