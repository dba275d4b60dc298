#pragma once
// Copies of whole files for the database snapshots. A copy shares the file system's blocks where the file system allows it, so a snapshot of a large
// cluster costs next to nothing there.
#include <filesystem>

#include "platform/expected.h"

namespace orvessa::platform {

enum class CopyMethod {
    reflink,      // the new file shares the old one's blocks
    kernel_copy,  // the system copied the bytes without passing them through the process
    plain_copy,   // read and written here
};

// Makes `to` (which must not exist) a copy of the regular file `from`, with its permission bits. Tries the ways
// in the order of CopyMethod; a way that stops short of the file's size gives way to the next, and a copy that
// still ends with another size than the original fails. Fails with the system's text. Not flushed: see
// sync_file_system.
Expected<CopyMethod> copy_file_contents(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether a copy of `sample` into the folder `dir` would share its blocks rather than take new ones: one clone of
// that file is tried, and removed again. False wherever it cannot be told.
bool copies_share_blocks(const std::filesystem::path& sample, const std::filesystem::path& dir);

// Flushes to the disk everything written on the file system that holds `path`: one flush after a tree of copies
// costs far less than one a file. Where the system has no such call, each copy is flushed as it is made instead.
Status sync_file_system(const std::filesystem::path& path);

}  // namespace orvessa::platform
