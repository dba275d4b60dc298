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

// After a copy, the file system must still have this much free, and a tenth of the cluster more: the server
// writes its log and a checkpoint at every start, and refuses to start on a full disk.
inline constexpr std::uint64_t FREE_SPACE_FLOOR = 128ull * 1024 * 1024;
inline constexpr std::uint64_t FREE_SPACE_FRACTION = 10;

// How many files each way of copying served, and the bytes copied.
struct CopyTally {
    std::uint64_t bytes = 0;
    std::map<platform::CopyMethod, std::size_t> files;
    std::uint64_t file_count() const;
};

// What a cluster's folder holds: its regular files and their bytes, the lock file aside.
struct ClusterCount {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    bool operator==(const ClusterCount&) const = default;
};

// "48.4 MB", "1.2 GB".
std::string size_text(std::uint64_t bytes);

// Bytes of the regular files below dir; links are not followed.
Expected<std::uint64_t> tree_size(const std::filesystem::path& dir);

// Counts the cluster `dir` as copy_cluster copies it. Fails with the reason when the cluster holds a link (a
// pg_wal or a tablespace kept elsewhere): copied as a link it would share those files with the live cluster, and
// a copy of what it points to could not be put back in one step with the rest.
Expected<ClusterCount> count_cluster(const std::filesystem::path& dir);

// Copies the cluster `from` into the new folder `to` (refusing one with links before anything is copied), checks that the copy holds as many files and bytes as the
// original, and flushes it to the disk before anything calls it whole. Folders keep their permissions (the
// server refuses a data folder others may read); the lock file stays behind.
Status copy_cluster(const std::filesystem::path& from, const std::filesystem::path& to, CopyTally& tally);

// "12 file(s) shared with the original, 3 file(s) copied", for the log.
std::string tally_text(const CopyTally& tally);

// What copies of `bytes` need free: the bytes themselves, or nothing where the copies share blocks, and the
// margin the server needs to start afterwards.
std::uint64_t space_needed(std::uint64_t bytes, bool shared_blocks);

// Fails with a sentence for the user when the file system of `target_dir`, where copies of `bytes` from the
// cluster that holds the file `sample` go, has less free than space_needed. Whether the copies will share
// blocks is tried with `sample`.
Status check_free_space(const std::filesystem::path& target_dir, std::uint64_t bytes,
                        const std::filesystem::path& sample);

}  // namespace orvessa
