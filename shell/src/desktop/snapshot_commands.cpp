/*
 * Carries out the command-line requests to list the snapshots or restore one, and gives the exit
 * code. run_snapshot_command returns nothing when neither argument is present; otherwise it
 * resolves the layout, takes the parent of pgdata as the data folder and calls list_command or
 * restore_command. The code is 0 on success, 1 on a failure and 2 when the restore argument has no
 * name after it.
 */
#include "desktop/snapshot_commands.h"

#include <cstdio>

#include "desktop/console.h"
#include "desktop/startup.h"
#include "log/logger.h"
#include "platform/file.h"
#include "platform/instance.h"
#include "platform/paths.h"
#include "platform/private_dir.h"
#include "platform/text.h"
#include "settings/identity.h"
#include "settings/layout.h"
#include "versions/restore.h"
#include "versions/snapshots.h"

namespace orvessa {

namespace {

constexpr const char* LIST = "--list-snapshots";
constexpr const char* RESTORE = "--restore-snapshot";

int list_command(const std::filesystem::path& data_dir) {
    auto all = list_snapshots(data_dir);
    if (all.empty()) platform::write_stdout("No snapshots in " + path_text(data_dir / SNAPSHOTS_FOLDER) + ".\n");
    for (const auto& entry : all) {
        std::string text = entry.name + "\n";
        std::string manifest = manifest_text(entry.manifest);
        // Each pass takes one line together with its line end and indents it by two spaces. The
        // manifest text must end with a line end, because the next position is counted from the
        // one just found.
        for (std::size_t at = 0; at < manifest.size();) {
            std::size_t end = manifest.find('\n', at);
            text += "  " + manifest.substr(at, end - at + 1);
            at = end + 1;
        }
        platform::write_stdout(text);
    }
    return 0;
}

// The server programs a start may run the cluster with: the installed ones, or the copy made where their own
// folder cannot serve.
std::vector<std::filesystem::path> server_programs(const ResolvedLayout& resolved, bool packaged, bool use_build) {
    const std::filesystem::path data_dir = resolved.layout.pgdata.parent_path();
    std::vector<std::filesystem::path> programs{
        resolve_pg_root(project_dir(), resolved.resource_dir, packaged, use_build) / "bin" / "postgres",
        resolved.layout.run_dir / "postgres-programs" / "bin" / "postgres"};
    // Added only when there is a user data root; otherwise the list keeps the two paths above.
    // Nothing here checks that the programs exist.
    if (auto root = platform::user_data_root())
        programs.push_back(*root / identity::IDENTIFIER / "run" / "postgres-programs" / "bin" / "postgres");
    return programs;
}

int restore_command(const std::filesystem::path& data_dir, const std::string& name,
                    const std::vector<std::filesystem::path>& programs) {
    // Checked before the folder is touched, so that a bad name leaves no trace at all.
    if (!is_snapshot_name(name)) {
        // The name is raw command-line text, so it is made valid UTF-8 before it goes into the
        // message.
        print_error("\"" + sanitize_utf8(name) + "\" is not the name of a snapshot.");
        return 1;
    }
    // The same lock a running instance holds for its whole life: while it is taken here, no instance starts.
    if (auto made = platform::create_private_directories(data_dir); !made) {
        print_error("The data folder " + path_text(data_dir) + " cannot be created: " + made.error());
        return 1;
    }
    // The lock belongs to this variable, so it covers the whole restore and every early return
    // below.
    auto lock = platform::FolderLock::acquire(data_dir / DATA_FOLDER_LOCK);
    if (!lock) {
        print_error(lock.error());
        return 1;
    }
    // Acquiring can succeed without holding the lock: an error above means the attempt itself
    // failed, while this case means another holder has it.
    if (!lock->held()) {
        print_error("Varnholt Orvessa is running on " + path_text(data_dir) +
                    ". Close it, then restore the snapshot.");
        return 1;
    }
    // Opened only once the lock is held, so a restore refused because of a running instance does
    // not open the log here.
    auto logger = Logger::open(data_dir / "logs" / "desktop.log");
    if (!logger) {
        print_error("The log could not be opened: " + logger.error());
        return 1;
    }
    if (auto restored = restore_snapshot(data_dir, name, programs, **logger); !restored) {
        print_error(restored.error());
        return 1;
    }
    return 0;
}

}  // namespace

std::optional<int> run_snapshot_command(const std::vector<std::string>& arguments, bool packaged, bool use_build) {
    std::optional<std::size_t> list, restore;
    // Starts at 1 to pass over the program's name. When an argument is repeated, its last position
    // counts.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == LIST) list = i;
        if (arguments[i] == RESTORE) restore = i;
    }
    if (!list && !restore) return std::nullopt;
    // With only the program's name and the restore argument, the index is 1 and the size 2: 1 + 1
    // >= 2, so no name follows.
    if (restore && *restore + 1 >= arguments.size()) {
        print_error(std::string("usage: orvessa-desktop ") + RESTORE + " NAME");
        return 2;
    }
    auto resolved = resolve_layout(system_app_dirs(), project_dir(), packaged, use_build);
    if (!resolved) {
        print_error(resolved.error());
        return 1;
    }
    const std::filesystem::path data_dir = resolved->layout.pgdata.parent_path();
    // Restore wins when both arguments are given. Whatever follows it is taken as the name, even
    // another option; the name check in restore_command decides on it.
    if (restore)
        return restore_command(data_dir, arguments[*restore + 1], server_programs(*resolved, packaged, use_build));
    return list_command(data_dir);
}

}  // namespace orvessa
