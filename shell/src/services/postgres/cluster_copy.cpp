/*
 * Copies a database cluster's folder file by file, measures folders and checks free space, and
 * words the results for logs and errors. copy_cluster hands the tree to the recursive copy_tree,
 * which adds each file to the caller's CopyTally, and then flushes the file system. tally_text
 * turns that tally into a log phrase. File system errors come back as a Status that names the path
 * concerned.
 */
#include "services/postgres/cluster_copy.h"

#include <cstdio>
#include <system_error>

#include "platform/file.h"
#include "platform/text.h"

namespace orvessa {

namespace fs = std::filesystem;

namespace {

// A cluster's folders keep their permissions (the server refuses a data folder others may read); its lock
// file is left behind, since no server runs on the copy.
Status copy_tree(const fs::path& from, const fs::path& to, CopyTally& tally, bool top = true) {
    std::error_code ec;
    // Creates one level only, so the parent of the top folder must already exist. A folder that is
    // already there is no error.
    fs::create_directory(to, ec);
    if (ec) return fail(path_text(to) + ": " + error_text_of(ec));
    fs::permissions(to, fs::status(from, ec).permissions(), ec);
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path name = it->path().filename();
        // Only the lock file directly in the cluster's folder is skipped; a file of that name
        // deeper down is copied.
        if (top && name == "postmaster.pid") continue;
        // Looks at the entry itself, not through it, so that a link is recreated as a link below.
        // Entries that are neither link, folder nor regular file, such as sockets, are passed
        // over.
        fs::file_status st = it->symlink_status(ec);
        if (ec) break;
        if (fs::is_symlink(st)) {
            fs::copy_symlink(it->path(), to / name, ec);
            if (ec) break;
        } else if (fs::is_directory(st)) {
            if (auto ok = copy_tree(it->path(), to / name, tally, false); !ok) return ok;
        } else if (fs::is_regular_file(st)) {
            auto method = platform::copy_file_contents(it->path(), to / name);
            if (!method) return fail(path_text(it->path()) + ": " + method.error());
            ++tally.files[*method];
            tally.bytes += it->file_size(ec);
            if (ec) break;
        }
    }
    if (ec) return fail(path_text(from) + ": " + error_text_of(ec));
    return {};
}

}  // namespace

std::string size_text(std::uint64_t bytes) {
    char text[32];
    // Decimal units: 48,400,000 bytes give "48.4 MB" and 1,200,000,000 give "1.2 GB".
    if (bytes >= 1000ull * 1000 * 1000)
        std::snprintf(text, sizeof text, "%.1f GB", double(bytes) / 1e9);
    else
        std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / 1e6);
    return text;
}


Expected<std::uint64_t> tree_size(const fs::path& dir) {
    std::error_code ec;
    std::uint64_t total = 0;
    fs::recursive_directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        // is_regular_file looks through links, so the second test is what keeps linked files out
        // of the sum. A lock file is counted here although copy_tree leaves it behind.
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) total += it->file_size(ec);
        if (ec) break;
    }
    if (ec) return fail(path_text(dir) + ": " + error_text_of(ec));
    return total;
}

// On failure the partial copy stays in place, and removing it is left to the caller.
Status copy_cluster(const fs::path& from, const fs::path& to, CopyTally& tally) {
    if (auto copied = copy_tree(from, to, tally); !copied) return copied;
    return platform::sync_file_system(to);
}

std::string tally_text(const CopyTally& tally) {
    // Indexed by the numeric value of CopyMethod, so this order must follow the enum's.
    static const char* names[] = {"shared with the original", "copied by the system", "copied"};
    std::string out;
    for (auto [method, count] : tally.files) {
        if (!out.empty()) out += ", ";
        out += std::to_string(count) + " file(s) " + names[static_cast<int>(method)];
    }
    return out.empty() ? "no files" : out;
}

Status check_free_space(const fs::path& data_dir, std::uint64_t needed) {
    auto free = platform::free_space(data_dir);
    if (!free) return fail("The free space in " + path_text(data_dir) + " cannot be read: " + free.error());
    // Exactly enough is accepted.
    if (*free >= needed) return {};
    return fail("There is not enough free space to keep a copy of the database before this version opens it: " +
                size_text(needed) + " are needed in " + path_text(data_dir) + ", and " + size_text(*free) +
                " are free.");
}

}  // namespace orvessa
