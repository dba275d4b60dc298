#pragma once
// The way back: a snapshot put in place of the cluster, with the current one kept as a snapshot first.
#include <filesystem>
#include <string>
#include <vector>

#include "log/logger.h"
#include "platform/expected.h"

namespace orvessa {

// Puts snapshot `name` back as pgdata. The caller holds the data folder's lock. A restore an earlier run cut
// short is finished first. Refused while a server of ours (one of `server_programs`, judged as the start judges
// it) still runs on pgdata. The current pgdata is kept as a snapshot of its own first; the copy is then put in
// place under a journal, so that a kill at any point leaves the old cluster or the new one, each with its own
// last-build; the snapshot itself stays as it was.
Status restore_snapshot(const std::filesystem::path& data_dir, const std::string& name,
                        const std::vector<std::filesystem::path>& server_programs, Logger& logger);

}  // namespace orvessa
