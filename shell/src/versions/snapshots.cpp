/*
 * Keeps whole copies of the database cluster so that a build new to a data folder can be undone.
 * Before such a build's server starts, snapshot_before_new_build compares the build with
 * last-build, has take_snapshot copy pgdata if they differ, and only then records the new build as
 * not completed; remember_opened_build clears that mark once the server answers queries. The
 * folders under snapshots/ and the last-build file are the only state, both written as "key:
 * value" lines through one_line and read back through key_values. A copy counts as a snapshot only
 * after its manifest is written and its folder renamed, which is what list_snapshots, the pruning
 * and log_way_back build on.
 */
#include "versions/snapshots.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <system_error>
#include <tuple>

#include "database/connection.h"
#include "database/postgres_service.h"
#include "platform/atomic_file.h"
#include "platform/file.h"
#include "platform/private_dir.h"
#include "platform/text.h"
#include "platform/whole_file.h"
#include "versions/cluster_copy.h"

namespace orvessa {

namespace fs = std::filesystem;

namespace {

constexpr const char* TARGET = "supervisor";
// With the 20 bytes of name_time, the '-' and a short "-2" suffix, a full-length build text gives
// a name of about 123 bytes, well inside the 200 that is_snapshot_name accepts. Raising this limit
// must keep that true, or list_snapshots would skip the program's own folders.
constexpr std::size_t FOLDER_SAFE_LIMIT = 100;


// "key: value" lines in order; lines without ": " are skipped.
std::vector<std::pair<std::string, std::string>> key_values(std::string_view text) {
    // Repeated keys are all kept, which is how several "migration" lines become a list.
    std::vector<std::pair<std::string, std::string>> out;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a line end is still read: find gives npos, the whole rest becomes
        // the line, and the emptied text ends the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Only the first ": " splits, so a value may hold one itself: "from: a: b" gives the key
        // "from" and the value "a: b".
        std::size_t colon = line.find(": ");
        if (colon == std::string_view::npos) continue;
        out.emplace_back(std::string(line.substr(0, colon)), std::string(trim_ascii(line.substr(colon + 2))));
    }
    return out;
}

struct Utc {
    int year, month, day, hour, minute, second;
};

Utc utc_of(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // floor rounds down even before 1970, where a plain cast would round towards zero and give a
    // negative time of day. One second before the epoch becomes day -1 and 23:59:59.
    auto seconds = floor<std::chrono::seconds>(when);
    auto days = floor<std::chrono::days>(seconds);
    year_month_day date{days};
    hh_mm_ss<std::chrono::seconds> time{seconds - days};
    return {int(date.year()), int(unsigned(date.month())), int(unsigned(date.day())), int(time.hours().count()),
            int(time.minutes().count()), int(time.seconds().count())};
}

// 2026-12-14T06:01:02Z for manifests; 20261214T060102Z for names, which sort by time.
std::string iso_time(std::chrono::system_clock::time_point when) {
    // Fixed widths with leading zeros make these texts compare in time order, which the sort in
    // list_snapshots needs for manifests without a sequence.
    Utc t = utc_of(when);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return text;
}



// Whether `name` has the shape the program gives its snapshots: <UTC time with milliseconds>-<build>.
bool has_snapshot_name_shape(std::string_view name) {
    // A 'd' stands for one digit and every other character for itself. The pattern has to follow
    // the format in name_time plus the '-' that take_snapshot adds; if they drift apart, older
    // snapshots without a name in the manifest stop counting as ours and are no longer pruned.
    static constexpr std::string_view shape = "ddddddddTdddddd.dddZ-";
    // The name must be longer than the pattern, so a time with nothing after the '-' does not
    // count.
    if (name.size() <= shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        char want = shape[i], c = name[i];
        if (want == 'd' ? (c < '0' || c > '9') : c != want) return false;
    }
    return true;
}

// The oldest of ours beyond the newest SNAPSHOTS_KEPT go; the ones in `keep` stay whatever their place, and so
// do the folders the user named or made.
void keep_newest(const fs::path& data_dir, const std::vector<std::string_view>& keep, Logger& logger) {
    // list_snapshots returns the oldest first, and the index arithmetic below relies on that
    // order.
    std::vector<SnapshotEntry> ours;
    for (auto& entry : list_snapshots(data_dir))
        if (entry.ours) ours.push_back(std::move(entry));
    if (ours.size() <= SNAPSHOTS_KEPT) return;
    // With five of ours and three kept, i takes 0 and 1. A name in `keep` within that range is
    // passed over without a newer one going instead, so more than SNAPSHOTS_KEPT can remain.
    for (std::size_t i = 0; i + SNAPSHOTS_KEPT < ours.size(); ++i) {
        if (std::find(keep.begin(), keep.end(), ours[i].name) != keep.end()) continue;
        logger.log(TARGET, "removing the older snapshot " + ours[i].name);
        std::error_code ec;
        // A failed removal is ignored: the new snapshot is already complete, and old leftovers are
        // no reason to fail it.
        fs::remove_all(snapshots_dir(data_dir) / ours[i].name, ec);
    }
}

// Gives 1 when there are no snapshots, so 0 stays reserved for manifests without the line. Call it
// while the new copy is still partial and therefore not listed; with 4 and 7 present, the new one
// gets 8.
std::uint64_t next_sequence(const fs::path& data_dir) {
    std::uint64_t highest = 0;
    for (const auto& entry : list_snapshots(data_dir)) highest = std::max(highest, entry.manifest.sequence);
    return highest + 1;
}

}  // namespace

// Values go into "key: value" lines: a line end or another control character inside one would split it.
std::string one_line(std::string_view text) {
    // Working byte by byte is fine after the sanitizing, since every byte of a multi-byte UTF-8
    // character is 0x80 or above. A value "1.2\nname: x" becomes "1.2 name: x" and cannot add a
    // line of its own. Stored values have gone through this, so compare them with one_line(build),
    // not with the raw build.
    std::string out = sanitize_utf8(text);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return std::string(trim_ascii(out));
}

fs::path snapshots_dir(const fs::path& data_dir) { return data_dir / SNAPSHOTS_FOLDER; }

// With milliseconds, so that two snapshots of one second (a restore keeps the current cluster as one) still
// sort in the order they were taken.
std::string name_time(std::chrono::system_clock::time_point when) {
    Utc t = utc_of(when);
    // The remainder supplies the part that utc_of drops: 1700000000123 ms since the epoch gives
    // 123, printed with three digits so that names keep their width and their order.
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
    char text[40];
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d.%03dZ", t.year, t.month, t.day, t.hour, t.minute,
                  t.second, int(millis));
    return text;
}

// PARTIAL_PREFIX also matches the ".partial-restore-" staging folders, so a restore recorded in
// the journal has to be finished before this runs, or its copy would be deleted. A missing
// snapshots folder sets ec and the loop does nothing.
void remove_partials(const fs::path& data_dir, Logger& logger) {
    std::error_code ec;
    for (fs::directory_iterator it(snapshots_dir(data_dir), ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = path_bytes(it->path().filename());
        if (name.rfind(PARTIAL_PREFIX, 0) != 0) continue;
        logger.log(TARGET, "removing " + name + ", a snapshot that was cut short");
        // A separate error code, because ec ends the loop: one folder that cannot be removed must
        // not stop the others from being tried.
        std::error_code removed;
        fs::remove_all(it->path(), removed);
    }
}

std::string pg_major(const fs::path& pgdata) {
    auto text = platform::read_file_bytes(pgdata / "PG_VERSION");
    // An unreadable PG_VERSION gives a placeholder instead of an error, so the manifest still gets
    // its postgres line.
    return text ? one_line(*text) : std::string(UNKNOWN_BUILD);
}


std::optional<OpenedBuild> read_last_build(const fs::path& data_dir) {
    auto bytes = platform::read_file_bytes(data_dir / LAST_BUILD_FILE);
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    OpenedBuild opened;
    bool has_build = false;
    for (auto& [key, value] : key_values(*bytes)) {
        if (key == "build") {
            opened.build = value;
            has_build = true;
        } else if (key == "migration") {
            opened.migrations.push_back(value);
        } else if (key == "completed") {
            // Anything but "no" counts as completed, as does a missing line, since that is the
            // field's default.
            opened.completed = value != "no";
        }
    }
    if (!has_build || opened.build.empty()) return std::nullopt;
    return opened;
}

Status write_last_build(const fs::path& data_dir, const OpenedBuild& opened) {
    // The build is stored in its one_line form, so it may differ from the text the caller passed.
    std::string text = "build: " + one_line(opened.build) + "\n";
    // Only written while it is "no": a file without the line, as older builds wrote it, counts as completed.
    if (!opened.completed) text += "completed: no\n";
    for (const auto& name : opened.migrations) text += "migration: " + one_line(name) + "\n";
    return platform::write_file_atomically(data_dir / LAST_BUILD_FILE, text);
}

std::string manifest_text(const SnapshotManifest& m) {
    // These five lines are written even when a value is empty, because is_our_manifest looks for
    // exactly these keys. Dropping or renaming one here would make new snapshots invisible to
    // list_snapshots.
    std::string text = "taken: " + one_line(m.taken) + "\nfrom: " + one_line(m.from_build) +
                       "\nto: " + one_line(m.to_build) + "\npostgres: " + one_line(m.postgres) +
                       "\nsize: " + std::to_string(m.size) + "\n";
    if (m.files) text += "files: " + std::to_string(*m.files) + "\n";
    // Leaving out a 0 loses nothing, as parse_manifest gives 0 for a missing line.
    if (m.sequence) text += "sequence: " + std::to_string(m.sequence) + "\n";
    if (!m.name.empty()) text += "name: " + one_line(m.name) + "\n";
    for (const auto& name : m.migrations) text += "migration: " + one_line(name) + "\n";
    return text;
}

SnapshotManifest parse_manifest(std::string_view text) {
    // Nothing is validated here: unknown keys are skipped, a missing line leaves the field's
    // default, and strtoull turns text that is no number into 0. list_snapshots therefore asks
    // is_our_manifest first.
    SnapshotManifest m;
    for (auto& [key, value] : key_values(text)) {
        if (key == "taken") m.taken = value;
        else if (key == "from") m.from_build = value;
        else if (key == "to") m.to_build = value;
        else if (key == "postgres") m.postgres = value;
        else if (key == "size") m.size = std::strtoull(value.c_str(), nullptr, 10);
        else if (key == "migration") m.migrations.push_back(value);
        else if (key == "files") m.files = std::strtoull(value.c_str(), nullptr, 10);
        else if (key == "sequence") m.sequence = std::strtoull(value.c_str(), nullptr, 10);
        else if (key == "name") m.name = value;
    }
    return m;
}

bool is_our_manifest(std::string_view text) {
    // Only the presence of the keys counts, not their values, so an empty "from: " passes while a
    // text that ends after the "to" line does not.
    bool seen[5] = {};
    static const char* required[5] = {"taken", "from", "to", "postgres", "size"};
    for (auto& [key, value] : key_values(text))
        for (int i = 0; i < 5; ++i)
            if (key == required[i]) seen[i] = true;
    return std::all_of(std::begin(seen), std::end(seen), [](bool b) { return b; });
}

// For "v1.2 (beta)" the space adds a '-', the '(' adds none because one is already last, and the
// ')' adds another that is trimmed at the end, giving "v1.2-beta".
std::string folder_safe(std::string_view build) {
    std::string out;
    for (char c : build) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
        if (keep) out += c;
        else if (out.empty() || out.back() != '-') out += '-';
    }
    // A leading dot would read as a partial (or a hidden) folder.
    while (!out.empty() && (out.front() == '.' || out.front() == '-')) out.erase(0, 1);
    // The cut comes before the trailing trim because it can itself leave a '-' at the end. Only
    // ASCII is left by now, so it cannot split a character.
    if (out.size() > FOLDER_SAFE_LIMIT) out.resize(FOLDER_SAFE_LIMIT);
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out.empty() ? std::string(UNKNOWN_BUILD) : out;
}

bool is_snapshot_name(std::string_view name) {
    // The leading dot rules out partial folders as well as "." and "..". Together with the
    // separators refused below, this keeps a name joined to the snapshots folder from pointing
    // outside it.
    if (name.empty() || name.size() > 200 || name.front() == '.') return false;
    for (char c : name)
        if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) return false;
    return is_valid_utf8(name);
}

std::vector<SnapshotEntry> list_snapshots(const fs::path& data_dir) {
    std::vector<SnapshotEntry> out;
    std::error_code ec;
    // A snapshots folder that does not exist yet sets ec at once, and the result is an empty list.
    for (fs::directory_iterator it(snapshots_dir(data_dir), ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = path_bytes(it->path().filename());
        if (!is_snapshot_name(name)) continue;
        // The manifest is written last: without it the folder is not a whole snapshot.
        auto manifest = platform::read_file_bytes(it->path() / SNAPSHOT_MANIFEST);
        if (!manifest || !is_our_manifest(*manifest) || !fs::is_directory(it->path() / "pgdata")) continue;
        SnapshotEntry entry{name, parse_manifest(*manifest)};
        // Older manifests do not say their name: the shape the program gives names stands in for it.
        entry.ours = entry.manifest.name.empty() ? has_snapshot_name_shape(name) : entry.manifest.name == name;
        out.push_back(std::move(entry));
    }
    // Never by name alone: a clock set back, or a name the user chose, sorts anywhere.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        // Manifests without a sequence carry 0 and so come before all numbered ones, ordered among
        // themselves by time taken. Among numbered ones the time matters only when two sequences
        // are equal.
        return std::tie(a.manifest.sequence, a.manifest.taken, a.name) <
               std::tie(b.manifest.sequence, b.manifest.taken, b.name);
    });
    return out;
}

Expected<std::string> take_snapshot(const fs::path& data_dir, SnapshotManifest about, Logger& logger,
                                    std::string_view keep_also, std::chrono::system_clock::time_point now) {
    // The caller supplies from_build, to_build and the migrations in `about`; the other fields are
    // filled in below, once the copy has succeeded.
    const fs::path pgdata = data_dir / "pgdata";
    const fs::path folder = snapshots_dir(data_dir);
    if (auto made = platform::create_private_directories(folder); !made)
        return fail("The folder " + path_text(folder) + " cannot be created: " + made.error());

    // Also refuses a cluster with links, before anything is copied.
    auto count = count_cluster(pgdata);
    if (!count) return fail(count.error());
    const std::uint64_t size = count->bytes;
    if (auto room = check_free_space(folder, size, pgdata / "PG_VERSION"); !room) return fail(room.error());

    std::string name = name_time(now) + "-" + folder_safe(about.from_build);
    std::error_code ec;
    // Both the final and the partial name must be free, or the copy would land in a folder that
    // already holds something. The first clash gives the suffix "-2", the next "-3".
    for (int n = 2; fs::exists(folder / name, ec) || fs::exists(folder / (PARTIAL_PREFIX + name), ec); ++n)
        name = name_time(now) + "-" + folder_safe(about.from_build) + "-" + std::to_string(n);
    const fs::path partial = folder / (PARTIAL_PREFIX + name);

    logger.log(TARGET, "copying the database (" + size_text(size) + ") into the snapshot " + name);
    if (auto made = platform::create_private_directories(partial); !made) return fail(made.error());
    CopyTally tally;
    // A failed copy is deleted at once, since it may take up much of the disk. If a later step
    // fails, the partial folder stays, unlisted, until remove_partials clears it.
    if (auto copied = copy_cluster(pgdata, partial / "pgdata", tally); !copied) {
        fs::remove_all(partial, ec);
        return fail(copied.error());
    }

    about.taken = iso_time(now);
    about.postgres = pg_major(pgdata);
    // The manifest records what was really copied, not the count made beforehand, which served the
    // space check and the log.
    about.size = tally.bytes;
    about.files = tally.file_count();
    about.sequence = next_sequence(data_dir);
    about.name = name;
    if (auto written = platform::write_file_atomically(partial / SNAPSHOT_MANIFEST, manifest_text(about)); !written)
        return fail(written.error());
    // This rename is the moment the snapshot starts to exist for list_snapshots. It has to follow
    // the manifest, so that a kill before it leaves only a partial folder.
    fs::rename(partial, folder / name, ec);
    if (ec) return fail(path_text(partial) + ": " + error_text_of(ec));
    (void)platform::sync_directory(folder);
    logger.log(TARGET, "snapshot " + name + " is complete: " + size_text(tally.bytes) + ", " + tally_text(tally));

    // Pruning comes last, so a snapshot that fails never costs an older one. An empty keep_also
    // matches nothing, because listed names are not empty.
    keep_newest(data_dir, {name, keep_also}, logger);
    return name;
}

Status snapshot_before_new_build(const fs::path& pgdata, const std::string& build, Logger& logger) {
    const fs::path data_dir = pgdata.parent_path();
    remove_partials(data_dir, logger);
    std::optional<OpenedBuild> last = read_last_build(data_dir);
    if (!PostgresService::cluster_exists(pgdata)) {
        // A first start: there is nothing to keep yet. The folder may not be made yet either.
        if (auto made = platform::create_private_directories(data_dir); !made) return made;
        // Completed stays true here, and no migrations are recorded until remember_opened_build
        // reads them.
        return write_last_build(data_dir, OpenedBuild{build, {}});
    }
    // This also holds after a start of this build that did not complete, so a retry does not
    // snapshot a cluster the build may already have changed.
    if (last && last->build == one_line(build)) return {};

    const std::string from = last ? last->build : std::string(UNKNOWN_BUILD);
    logger.log(TARGET, "this data folder was last opened by " + from + "; keeping a snapshot of the database "
                       "before this build opens it");
    SnapshotManifest about;
    about.from_build = from;
    about.to_build = build;
    if (last) about.migrations = last->migrations;
    // The snapshot comes before the last-build write. If it fails, or a kill falls between the
    // two, last-build still names the former build and the next start takes a snapshot again; the
    // other order could leave the folder with none.
    auto taken = take_snapshot(data_dir, about, logger);
    if (!taken) {
        // The free-space text is already a sentence for the user; a failed copy is wrapped in one.
        if (taken.error().rfind("There is not enough free space", 0) == 0) return fail(taken.error());
        return fail("The database could not be copied before this version opens it: " + taken.error());
    }
    // From here on this build counts as having opened the folder: the snapshot is taken once per new build.
    if (auto written = write_last_build(data_dir, OpenedBuild{build, about.migrations, false}); !written)
        return fail("The file " + path_text(data_dir / LAST_BUILD_FILE) + " could not be written: " +
                    written.error());
    return {};
}

Status remember_opened_build(const fs::path& data_dir, const std::string& build, const PostgresService& postgres) {
    auto db = connect(postgres, APP_DATABASE);
    // The server must already be running. Any failure up to the final write leaves last-build as
    // it was, with its "completed: no" if it had one.
    if (!db) return fail(db.error());
    auto rows = db->query_rows(
        "SELECT DISTINCT \"migration_name\"::text FROM \"_prisma_migrations\" WHERE \"finished_at\" IS NOT NULL "
        "ORDER BY 1");
    if (!rows) return fail(rows.error());
    // Completed is true, so the rewritten file drops the "completed: no" line, and from then on
    // log_way_back stays silent when the server refuses to start.
    OpenedBuild opened{build, {}, true};
    for (const auto& row : *rows) {
        auto name = row.text_at(0);
        if (!name) return fail(name.error());
        opened.migrations.push_back(*name);
    }
    return write_last_build(data_dir, opened);
}

void log_way_back(const fs::path& data_dir, const std::string& build, StartFault fault, Logger& logger) {
    if (fault == StartFault::other) return;
    if (fault == StartFault::server_refused) {
        std::optional<OpenedBuild> last = read_last_build(data_dir);
        // A refusal counts only if last-build names this very build and none of its starts has
        // completed. A failed update skips this test.
        if (!last || last->build != one_line(build) || last->completed) return;
    }
    // The one taken before this build first opened the folder; a later one would not hold the data from before.
    auto all = list_snapshots(data_dir);
    // The search runs from the newest back, so if the folder went to this build twice with an
    // older one in between, the snapshot before the latest switch is offered.
    auto before = std::find_if(all.rbegin(), all.rend(),
                               [&](const SnapshotEntry& e) { return e.manifest.to_build == one_line(build); });
    // There may be none, for instance when this build created the cluster or the snapshot has
    // since been pruned; then nothing is logged.
    if (before == all.rend()) return;
    logger.log(TARGET, "the snapshot " + before->name + " holds the database from before " + build +
                           " opened it; with Varnholt Orvessa closed, \"orvessa-desktop --restore-snapshot " +
                           before->name + "\" puts it back");
}

}  // namespace orvessa
