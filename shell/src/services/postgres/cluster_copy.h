#pragma once
// Whole copies of a cluster's folder, for the snapshots and the restore, and the room they need. Everything here
// works on a cluster that no server runs on.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "platform/expected.h"
#include "platform/file_copy.h"

namespace orvessa {

// How many files each way of copying served, and the bytes copied.
struct CopyTally {
    std::uint64_t bytes = 0;
    std::map<platform::CopyMethod, std::size_t> files;
};

// "48.4 MB", "1.2 GB".
std::string size_text(std::uint64_t bytes);

// Bytes of the regular files below dir; links are not followed.
Expected<std::uint64_t> tree_size(const std::filesystem::path& dir);

// Copies the cluster `from` into the new folder `to` and flushes it to the disk before anything calls it whole.
// Folders keep their permissions (the server refuses a data folder others may read); the lock file stays behind.
Status copy_cluster(const std::filesystem::path& from, const std::filesystem::path& to, CopyTally& tally);

// "12 file(s) shared with the original, 3 file(s) copied", for the log.
std::string tally_text(const CopyTally& tally);

// Fails with a sentence for the user when the file system of `data_dir` has less than `needed` bytes free.
Status check_free_space(const std::filesystem::path& data_dir, std::uint64_t needed);

}  // namespace orvessa
