/*
 * Picks the folder the PostgreSQL programs run from. A root whose path holds no troublesome
 * character is returned as it is; otherwise the places are tried in order, and the first with an
 * acceptable path where make_copy succeeds is used. make_copy is repeated on each such start, but
 * programs and links that still match are left alone. A place that fails keeps whatever it had
 * already received.
 */
#include "database/programs_folder.h"

#include <string>
#include <system_error>

#include "platform/file_copy.h"
#include "platform/private_dir.h"
#include "platform/process.h"
#include "platform/text.h"

namespace orvessa {

namespace fs = std::filesystem;

namespace {

constexpr const char* TARGET = "supervisor";

// The copy of one program is kept while it matches the installed one; a program an update replaced is copied again.
bool same_file_contents_likely(const fs::path& a, const fs::path& b) {
    // One error code per call, since a later success would clear an earlier failure. A copy that
    // does not exist yet fails file_size and so counts as different.
    std::error_code ec1, ec2, ec3, ec4;
    auto size_a = fs::file_size(a, ec1);
    auto size_b = fs::file_size(b, ec2);
    auto time_a = fs::last_write_time(a, ec3);
    auto time_b = fs::last_write_time(b, ec4);
    return !ec1 && !ec2 && !ec3 && !ec4 && size_a == size_b && time_a == time_b;
}

Status copy_program(const fs::path& from, const fs::path& to) {
    if (same_file_contents_likely(from, to)) return {};
    // Written beside the target and renamed over it at the end, so a copy cut short never stands
    // under the program's real name.
    fs::path partial = to;
    partial += ".partial";
    std::error_code ec;
    fs::remove(partial, ec);
    if (auto copied = platform::copy_file_contents(from, partial); !copied) return fail(copied.error());
    // The copy carries the installed file's time, so that the next start can tell it is still the same program.
    fs::last_write_time(partial, fs::last_write_time(from, ec), ec);
    if (!ec) fs::rename(partial, to, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(partial, ignored);
        return fail(error_text_of(ec));
    }
    return {};
}

// A link to `target` named `link`, replaced when it points elsewhere.
Status link_to(const fs::path& target, const fs::path& link) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(link, ec)) && fs::read_symlink(link, ec) == target) return {};
    // create_symlink fails on a name already taken, so whatever is there goes first; for a link,
    // only the link is removed, not its target. A failed removal shows up as the error of
    // create_symlink.
    fs::remove_all(link, ec);
    fs::create_symlink(target, link, ec);
    if (ec) return fail(error_text_of(ec));
    return {};
}

Status make_copy(const fs::path& pg_root, const fs::path& copy) {
    if (auto made = platform::create_private_directories(copy / "bin"); !made) return made;
    std::error_code ec;
    // A failed open or increment leaves the iterator at its end, so the error is checked after the
    // loop.
    for (fs::directory_iterator it(pg_root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name == "bin") continue;
        if (auto linked = link_to(it->path(), copy / name); !linked) return linked;
    }
    if (ec) return fail(error_text_of(ec));
    // The programs themselves are copies: PostgreSQL finds its own folder by resolving links to its program.
    for (fs::directory_iterator it(pg_root / "bin", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        // With its own error code, an entry whose type cannot be read is skipped without ending
        // the loop.
        if (!fs::is_regular_file(it->path(), type_ec)) continue;
        if (auto copied = copy_program(it->path(), copy / "bin" / it->path().filename()); !copied) return copied;
    }
    if (ec) return fail(error_text_of(ec));
    return {};
}

}  // namespace

Expected<fs::path> programs_folder_for_tools(const fs::path& pg_root, const std::vector<fs::path>& places,
                                             Logger& logger) {
    const std::string folder = path_text(pg_root);
    auto read = platform::character_read_inside_quotes(folder);
    if (!read) return pg_root;
    const std::string why = "PostgreSQL's own tools cannot work from a folder whose path holds the character " +
                            std::string(1, *read);
    std::string last_error;
    for (const fs::path& place : places) {
        if (platform::character_read_inside_quotes(path_text(place))) continue;
        if (auto made = make_copy(pg_root, place); !made) {
            last_error = path_text(place) + ": " + made.error();
            continue;
        }
        logger.log(TARGET, "the PostgreSQL programs run from a copy in " + path_text(place) + ", because " + why +
                               " (" + folder + ")");
        return place;
    }
    std::string text = "The PostgreSQL programs in " + folder + " cannot run there, because " + why +
                       "; move them to another folder.";
    // Empty when no copy was attempted: each place was ruled out by its own path, or none was
    // given.
    if (!last_error.empty()) text += " (A copy could not be made in " + last_error + ".)";
    return fail(text);
}

}  // namespace orvessa
