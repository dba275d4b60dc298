#pragma once
// The swap of two folders' names, for putting a restored cluster in place of the current one.
#include <filesystem>

#include "platform/expected.h"

namespace orvessa::platform {

// Where exchange_folders parks `a` while it swaps in three renames: "<a>.swap".
inline std::filesystem::path parked_folder(const std::filesystem::path& a) {
    std::filesystem::path parked = a;
    parked += ".swap";
    return parked;
}

// Swaps the two folders' names, which must be on one file system. Where the system offers it (renameat2 with
// RENAME_EXCHANGE) this is one step; elsewhere (FUSE, NFS, ecryptfs, Windows) three renames: a to
// parked_folder(a), b to a, the parked folder to b. A kill between those leaves the parked folder: a caller that
// must survive one records its intent first (see restore_journal.h). True when the swap was one step.
Expected<bool> exchange_folders(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace orvessa::platform
