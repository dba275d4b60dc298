/*
 * Copies a PostgreSQL data folder and checks the result by counting. copy_cluster counts the
 * source, which also turns down links, copies it folder by folder, counts the copy, compares the
 * two and then syncs the file system. A CopyTally travels through the recursion and records how
 * each file was copied, for tally_text to put into words. Room is a separate matter: a caller
 * measures with tree_size and asks check_free_space before it copies.
 */
#include "versions/cluster_copy.h"

#include <cstdio>
#include <system_error>

#include "platform/file.h"
#include "platform/free_space.h"
#include "platform/text.h"

namespace orvessa {

namespace fs = std::filesystem;

namespace {

constexpr const char* LOCK_FILE = "postmaster.pid";

// A cluster's folders keep their permissions (the server refuses a data folder others may read); its lock
// file is left behind, since no server runs on the copy.
Status copy_tree(const fs::path& from, const fs::path& to, CopyTally& tally, bool top = true) {
    std::error_code ec;
    fs::create_directory(to, ec);
    if (ec) return fail(path_text(to) + ": " + error_text_of(ec));
    fs::permissions(to, fs::status(from, ec).permissions(), ec);
    // One ec serves the iterator and the calls in the body. The body breaks on an error instead of
    // going on, since the next increment would overwrite it; the check after the loop reports it.
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path name = it->path().filename();
        // Skipped in the top folder only, as count_cluster does at depth 0. If the two rules
        // differed, the counts copy_cluster compares would not match.
        if (top && name == LOCK_FILE) continue;
        fs::file_status st = it->symlink_status(ec);
        if (ec) break;
        if (fs::is_symlink(st)) {
            // count_cluster has refused links already; one made since is not copied as a link either.
            return fail(path_text(it->path()) + " is a link");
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

// Takes the link's path relative to the data folder: "pg_tblspc/16400" has the parent "pg_tblspc"
// and so is a tablespace, while "pg_wal" must match whole.
std::string what_a_link_shares(const fs::path& relative) {
    if (relative == "pg_wal") return "the write-ahead log";
    if (relative.parent_path() == "pg_tblspc") return "a tablespace";
    return "the files it points to";
}

std::string link_refusal(const fs::path& pgdata, const fs::path& link) {
    std::error_code ec;
    // If the link cannot be read the target is empty, and the refusal is still given.
    const fs::path target = fs::read_symlink(link, ec);
    return path_text(link) + " is a link to " + path_text(target) + ", and a copy would share " +
           what_a_link_shares(link.lexically_relative(pgdata)) + " with the database instead of keeping its own; "
           "no copy is made. Move the folder it points to into " + path_text(pgdata) +
           " in place of the link, then try again.";
}

std::string count_text(const ClusterCount& count) {
    return std::to_string(count.files) + " file(s) of " + std::to_string(count.bytes) + " bytes";
}

}  // namespace

std::uint64_t CopyTally::file_count() const {
    std::uint64_t total = 0;
    for (auto [method, count] : files) total += count;
    return total;
}

std::string size_text(std::uint64_t bytes) {
    char text[32];
    // Decimal units, cut over at exactly 10^9: 1500000000 gives "1.5 GB", and 999999999 still
    // counts as megabytes and rounds to "1000.0 MB".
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
        // Links are left out of the sum, not refused as in count_cluster, and a lock file is
        // counted, so this total can differ from ClusterCount::bytes for the same folder.
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) total += it->file_size(ec);
        if (ec) break;
    }
    if (ec) return fail(path_text(dir) + ": " + error_text_of(ec));
    return total;
}

Expected<ClusterCount> count_cluster(const fs::path& dir) {
    std::error_code ec;
    ClusterCount count;
    fs::recursive_directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        if (it.depth() == 0 && it->path().filename() == LOCK_FILE) continue;
        fs::file_status st = it->symlink_status(ec);
        if (ec) break;
        // The first link ends the count with an error, so copy_cluster fails before it has created
        // anything.
        if (fs::is_symlink(st)) return fail(link_refusal(dir, it->path()));
        // Folders are walked but not counted, and neither is anything else that is not a regular
        // file; copy_tree does not copy such entries either.
        if (!fs::is_regular_file(st)) continue;
        ++count.files;
        count.bytes += it->file_size(ec);
        if (ec) break;
    }
    if (ec) return fail(path_text(dir) + ": " + error_text_of(ec));
    return count;
}

// The parent of `to` must exist, since only one folder level is created at the top. The tally is
// added to, not reset, and after a failure whatever was copied stays in `to` for the caller to
// remove.
Status copy_cluster(const fs::path& from, const fs::path& to, CopyTally& tally) {
    auto source = count_cluster(from);
    if (!source) return fail(source.error());
    if (auto copied = copy_tree(from, to, tally); !copied) return copied;
    // The copy is read back from the disk's view, not from the tally: a file the system copied short shows here.
    auto copy = count_cluster(to);
    if (!copy) return fail(copy.error());
    // Compares the number of files and their total bytes, not their contents.
    if (*copy != *source)
        return fail("the copy " + path_text(to) + " holds " + count_text(*copy) + " where " + path_text(from) +
                    " holds " + count_text(*source));
    return platform::sync_file_system(to);
}

std::string tally_text(const CopyTally& tally) {
    // Indexed by the numeric value of the copy method, so the order here must follow that enum.
    static const char* names[] = {"shared with the original", "copied by the system", "copied"};
    std::string out;
    for (auto [method, count] : tally.files) {
        if (!out.empty()) out += ", ";
        out += std::to_string(count) + " file(s) " + names[static_cast<int>(method)];
    }
    return out.empty() ? "no files" : out;
}

// Even when the copy shares its blocks with the original and takes no room at first, the floor and
// a fraction of the size are still asked for. The division rounds down, so a size below
// FREE_SPACE_FRACTION adds nothing through it.
std::uint64_t space_needed(std::uint64_t bytes, bool shared_blocks) {
    return (shared_blocks ? 0 : bytes) + FREE_SPACE_FLOOR + bytes / FREE_SPACE_FRACTION;
}

Status check_free_space(const fs::path& target_dir, std::uint64_t bytes, const fs::path& sample) {
    auto free = platform::free_space(target_dir);
    if (!free) return fail("The free space in " + path_text(target_dir) + " cannot be read: " + free.error());
    // The sample stands for the whole cluster: whether copies from its place to target_dir share
    // blocks decides if the full size is counted.
    const std::uint64_t needed = space_needed(bytes, platform::copies_share_blocks(sample, target_dir));
    if (*free >= needed) return {};
    return fail("There is not enough free space to keep a copy of the database before this version opens it: " +
                size_text(needed) + " are needed in " + path_text(target_dir) + ", and " + size_text(*free) +
                " are free.");
}

}  // namespace orvessa
